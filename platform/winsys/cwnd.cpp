/*
 * Ties each window handle to its C++ object through the window's user data, which CreateEx fills
 * with the object's pointer. Messages enter at dispatch, which finds the object and calls its
 * virtual WindowProc; what that does not handle ends in Default.
 */
#include "platform/winsys/cwnd.h"

CWnd::~CWnd() {
    // The derived parts are gone by now, so the window's last messages reach CWnd::WindowProc.
    if (m_hWnd) DestroyWindow();
}

CWnd* CWnd::FromHandle(HWND hwnd) { return static_cast<CWnd*>(GetWindowUserData(hwnd)); }

bool CWnd::CreateEx(DWORD exStyle, const char* title, DWORD style, int x, int y, int width, int height, CWnd* parent) {
    // dispatch stores a handle only while this is null, so an old value must not remain.
    m_hWnd = nullptr;
    HWND h = CreateWindowEx(exStyle, title, style, x, y, width, height, parent ? parent->m_hWnd : nullptr,
                            &CWnd::dispatch, this);
    m_hWnd = h;
    return h != nullptr;
}

bool CWnd::DestroyWindow() {
    // Kept in a local, because dispatch clears m_hWnd when WM_DESTROY arrives during the call.
    HWND h = m_hWnd;
    if (!h) return false;
    bool ok = ::DestroyWindow(h);
    m_hWnd = nullptr;
    return ok;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) { return Default(message, wParam, lParam); }

LRESULT CWnd::Default(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        DestroyWindow();
        return 0;
    }
    return DefWindowProc(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<CWnd*>(GetWindowUserData(hwnd));
    if (!self) return DefWindowProc(hwnd, message, wParam, lParam);
    // WM_CREATE arrives before CreateEx has stored the handle.
    if (!self->m_hWnd) self->m_hWnd = hwnd;
    LRESULT result = self->WindowProc(message, wParam, lParam);
    // Cleared only after WindowProc has run, so a WM_DESTROY handler can still use the handle.
    if (message == WM_DESTROY) self->m_hWnd = nullptr;
    return result;
}
