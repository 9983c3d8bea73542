#pragma once
// A page of the touch UI: the control table it declares on the panel's grid, the code that reacts to its
// controls, and the layout overrides the editor stores in the skin's ".pld" files. Every page is one
// object for the whole program, registered by name in the process-wide page list.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/core/hooks/page_registry.h"

class QVFpage;
class QVFwidget;
class QVFwnd;

// One control row of a page's table (or of a static list, where count stands for repeated rows and
// flags -1 marks a row whose caption points to a nested list).
struct PageControl {
    static constexpr std::uint8_t kOwnsName = 1;
    static constexpr std::uint8_t kOwnsCaption = 2;

    std::int16_t id = 0;
    std::uint8_t count = 0;
    std::uint8_t owns = 0;
    std::int32_t flags = 0;
    double stepX = 0, stepY = 0;
    double x = 0, y = 0, w = 0, h = 0;
    const char* image = nullptr;
    const char* name = nullptr;
    // Null only in the row that ends the table.
    const char* caption = nullptr;
    QVFpage* owner = nullptr;
};

// One layout override: matched by name until it learnt its id; positions in grid units (the editor
// writes absolute pixels as 4096 + pixel).
struct LayoutOverride {
    static constexpr std::size_t kNameMax = 39;
    std::int32_t id = 0;
    char name[kNameMax + 1] = {};
    std::int16_t x = 0, y = 0, w = 0, h = 0;
    std::int32_t flags = 0;
};

// The override file format: "%d\n" with the row count, then "name x y w h FLAG|FLAG" per row.
// False (with a reason, and no rows) for a text that is not such a file.
bool ParseLayoutText(std::string_view text, std::vector<LayoutOverride>& rows, std::string& error);
std::string FormatLayoutText(const std::vector<LayoutOverride>& rows);

class QVFpage : public QVFpageRecord {
public:
    static constexpr int kMaxPages = 64;
    static constexpr std::size_t kNameMax = 63;
    static constexpr int kRowStep = 25;
    static constexpr int kMaxCaptions = 15;
    // Bits an override decides; the rest (the kind among them) stays as declared.
    static constexpr std::uint32_t kDeclaredBits = 0xCCFC5C07;

    // Registers the page under its name (at most 63 characters).
    explicit QVFpage(const char* pageName);
    virtual ~QVFpage();
    QVFpage(const QVFpage&) = delete;
    QVFpage& operator=(const QVFpage&) = delete;

    const PageControl* descriptor = nullptr;
    PageControl* table = nullptr;
    char pageName[kNameMax + 1] = {};
    std::int32_t selectId = 0;
    double floatWidth = 0, floatHeight = 0;
    double extentX = 0, extentY = 0;
    QVFwnd* owner = nullptr;
    std::int32_t rowCount = 0, rowCapacity = 0;
    QVFpage* embedding = nullptr;
    std::vector<LayoutOverride> overrides;

    const char* Name() const { return pageName; }

    virtual void BuildControlTable();
    virtual void DrawBackground(QVFwnd* window);
    virtual void OnShow() {}
    virtual void OnLeave() {}
    virtual void Update(bool tick) {}
    // down false: offered on the UI thread; true: again on the command thread. True when handled.
    virtual bool OnCommand(int id, bool down) { return OnUnhandledCommand(id, down); }
    virtual bool OnUnhandledCommand(int id, bool down) { return false; }
    virtual void DeclareControls(QVFpage* target) {}

    // Appends count rows (ids id, id + 1, ...; names "name", "name+1", ...); further captions name the
    // captions of the repeated rows, the first one standing in for those not given. Strings are kept as
    // pointers and must live as long as the page. Returns the row count.
    template <class... More>
    int AddControl(int count, double stepX, double stepY, double x, double y, double w, double h, const char* image,
                   std::uint32_t flags, int id, const char* name, const char* caption, More... more) {
        return addRows(false, count, stepX, stepY, x, y, w, h, image, flags, id, name, {caption, more...});
    }
    // The same, every row with its own copy of its caption.
    template <class... More>
    int AddControlRow(int count, double stepX, double stepY, double x, double y, double w, double h,
                      const char* image, std::uint32_t flags, int id, const char* name, const char* caption,
                      More... more) {
        return addRows(true, count, stepX, stepY, x, y, w, h, image, flags, id, name, {caption, more...});
    }
    void ClearControls();
    // Declares the named page's controls into this page's table (owned by that page) and stacks it on
    // the owner window; null when there is no such page or the stack is full.
    QVFpage* EmbedPage(const char* name, int selectIdIn);
    QVFwidget* FindWidget(int id);
    void AppendControls(const PageControl* list);

    // The page's ".pld" file in the skin folder: a missing or broken file leaves no overrides.
    void LoadLayout();
    void SaveLayout();
    std::string LayoutPath() const;
    void SetOverride(int id, int x, int y, int w, int h, std::uint32_t flags);
    void RemoveOverride(int id);
    void ApplyOverrides(PageControl* rows);

    // The page list.
    static QVFpage* Find(const char* name);
    static std::span<QVFpage* const> Pages();

private:
    int addRows(bool copyCaptions, int count, double stepX, double stepY, double x, double y, double w, double h,
                const char* image, std::uint32_t flags, int id, const char* name,
                std::initializer_list<const char*> captions);
    PageControl& newRow();
    void expandList(const PageControl* list, double ox, double oy);
    void unregister();
};

