#pragma once
// The MFC window class the touch-UI windows derive from: a C++ object bound to one window handle,
// its messages handed to the virtual WindowProc on the owner thread.
#include "platform/winsys/winsys.h"

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandle(HWND hwnd);

    // Creates the window on the calling thread, which becomes its owner; WM_CREATE reaches
    // WindowProc before this returns.
    bool CreateEx(DWORD exStyle, const char* title, DWORD style, int x, int y, int width, int height, CWnd* parent);
    bool DestroyWindow();

    // The message map: every message of the window comes here; the default is DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

    UINT_PTR SetTimer(UINT_PTR id, UINT elapse) { return ::SetTimer(m_hWnd, id, elapse, nullptr); }
    bool KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    CDC* GetDC() { return ::GetDC(m_hWnd); }
    int ReleaseDC(CDC* dc) { return ::ReleaseDC(m_hWnd, dc); }
    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::PostMessage(m_hWnd, message, wParam, lParam);
    }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendMessage(m_hWnd, message, wParam, lParam);
    }
    bool SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) {
        return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
    }
    bool ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    bool IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    void Invalidate() { ::InvalidateRect(m_hWnd, nullptr, true); }
    void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
    void ScreenToClient(POINT* point) const { ::ScreenToClient(m_hWnd, point); }
    int RunModalLoop(DWORD flags = 0) { return ::RunModalLoop(m_hWnd); }
    void EndModalLoop(int result) { ::EndModalLoop(m_hWnd, result); }

private:
    static LRESULT dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
