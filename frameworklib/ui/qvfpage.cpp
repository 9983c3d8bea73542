/*
 * Keeps the process-wide, mutex-guarded list of pages and builds each page's control table, a flat
 * array of rows closed by an empty row whose caption is null. Rows come from addRows, which serves
 * the AddControl calls, or from expandList, which flattens static lists with repeated and nested
 * rows. Both take a slot from newRow, fill it and then raise rowCount themselves. Strings
 * allocated for a row are marked in its owns field, and ClearControls frees by those marks. Layout
 * overrides are stored apart from the rows and reach them only when ApplyOverrides runs.
 */
#include "frameworklib/ui/qvfpage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"

namespace {

int uiSource() {
    static const int source = EventLogger::Instance().RegisterSource("UI");
    return source;
}

// The page list ends at its first null entry; the records mirror it for the framework core's lookups.
struct PageList {
    std::mutex mutex;
    // One slot more than kMaxPages, so that even a full list still ends in null and unregister can
    // read one entry past the last page.
    QVFpage* pages[QVFpage::kMaxPages + 1] = {};
    const QVFpageRecord* records[QVFpage::kMaxPages + 1] = {};
    int count = 0;
};

// Allocated on first use and never deleted, so pages with static storage can register and
// unregister whatever the order of static construction and destruction.
PageList& pageList() {
    static auto* list = new PageList;
    return *list;
}

// Allocates with malloc because ClearControls releases row strings with free. Null stays null.
char* copyText(const char* text) {
    if (!text) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    std::memcpy(copy, text, n);
    return copy;
}

// Name "Key" with index 2 gives "Key+2"; a null name gives "+2". The caller owns the result.
char* formatRepeatName(const char* name, int index) {
    std::string text = std::string(name ? name : "") + "+" + std::to_string(index);
    return copyText(text.c_str());
}

// The framework core finds pages by name through its hook: installed with the first page, for good (an empty
// list finds none). Outside the list's lock, which the lookup takes.
void installPageLookup() {
    static const bool installed = [] {
        qvf::hooks::FindRegisteredPage.Install(
            [](const char* name) -> const QVFpageRecord* { return QVFpage::Find(name); });
        return true;
    }();
    (void)installed;
}

}  // namespace

QVFpage::QVFpage(const char* nameIn) {
    installPageLookup();
    // Copies at most 63 characters; the last byte keeps the zero from the member's initializer, so
    // a longer name is cut but still terminated.
    std::strncpy(pageName, nameIn ? nameIn : "", kNameMax);
    name = pageName;
    PageList& list = pageList();
    std::lock_guard lock(list.mutex);
    // A page refused here is still a usable object, but Find cannot see it, and unregister later
    // finds no entry and returns.
    if (list.count >= kMaxPages) {
        EventLogger::Instance().Printf(uiSource(), "Page %s not registered: the page list holds %d pages already",
                                       pageName, kMaxPages);
        return;
    }
    list.pages[list.count] = this;
    list.records[list.count] = this;
    ++list.count;
}

QVFpage::~QVFpage() {
    // Leaving the list comes first, so that a lookup by name no longer reaches the page while its
    // table is being freed.
    unregister();
    ClearControls();
}

// Pages live for the whole program; tests make and drop their own, which must leave the list whole.
void QVFpage::unregister() {
    PageList& list = pageList();
    std::lock_guard lock(list.mutex);
    auto* end = list.pages + list.count;
    auto* it = std::find(list.pages, end, this);
    if (it == end) return;
    int index = static_cast<int>(it - list.pages);
    // The loop runs up to the old count, so the closing null moves down too: with three pages and
    // index 1, slot 1 takes the third page and slot 2 takes the null from slot 3.
    for (int i = index; i < list.count; ++i) {
        list.pages[i] = list.pages[i + 1];
        list.records[i] = list.records[i + 1];
    }
    --list.count;
}

// Names are not checked for duplicates at registration; the page registered first wins. The lock
// covers only the search, not the use of the returned page.
QVFpage* QVFpage::Find(const char* wanted) {
    if (!wanted) return nullptr;
    PageList& list = pageList();
    std::lock_guard lock(list.mutex);
    for (int i = 0; i < list.count; ++i)
        if (std::strcmp(list.pages[i]->pageName, wanted) == 0) return list.pages[i];
    return nullptr;
}

// The span views the list's own array, not a copy, so a page that registers or leaves later
// changes what it shows.
std::span<QVFpage* const> QVFpage::Pages() {
    PageList& list = pageList();
    std::lock_guard lock(list.mutex);
    return {list.pages, static_cast<std::size_t>(list.count)};
}

// ---- control table ----

PageControl& QVFpage::newRow() {
    // Hands out the cleared slot at rowCount without counting it; until the caller raises
    // rowCount, the next call returns the same slot. The array holds rowCapacity + 1 rows to leave
    // room for the closing row: at 25 of 25 rows, capacity becomes 50 and the array 51. Growing
    // moves the table, so a reference from an earlier call must not be kept.
    if (rowCount == rowCapacity) {
        rowCapacity += kRowStep;
        auto* grown = new PageControl[static_cast<std::size_t>(rowCapacity) + 1];
        std::copy(table, table + rowCount, grown);
        delete[] table;
        table = grown;
    }
    PageControl& row = table[rowCount];
    row = PageControl{};
    table[rowCount + 1] = PageControl{};
    return row;
}

int QVFpage::addRows(bool copyCaptions, int count, double stepX, double stepY, double x, double y, double w,
                     double h, const char* image, std::uint32_t flags, int id, const char* nameIn,
                     std::initializer_list<const char*> given) {
    // The captions end at the first null; a single row only ever takes the first.
    const char* captions[kMaxCaptions] = {};
    int captionCount = 0;
    for (const char* c : given) {
        // A null first caption is stored and ends the list, as does any later null, which is not
        // stored.
        if (captionCount == kMaxCaptions || (captionCount > 0 && !c)) break;
        captions[captionCount++] = c;
        if (!c || count < 2) break;
    }
    if (count <= 0) return rowCount;
    for (int i = 0; i < count; ++i) {
        PageControl& row = newRow();
        row.count = 1;
        // With count 3, stepX 2 and x 1 the rows stand at 1, 3 and 5, with ids id, id + 1 and id +
        // 2. Each is already a single control, hence its count of 1.
        row.x = i * stepX + x;
        row.y = i * stepY + y;
        row.w = w;
        row.h = h;
        row.flags = static_cast<std::int32_t>(flags);
        row.id = static_cast<std::int16_t>(id + i);
        row.image = image;
        // Captions "On" and "Off" for three rows give "On", "Off", "On".
        const char* caption = i < captionCount && captions[i] ? captions[i] : captions[0];
        if (i == 0) {
            // The first row borrows the caller's name pointer, so it gets no ownership mark; the
            // repeated names are built here and must be freed.
            row.name = nameIn;
        } else {
            row.name = formatRepeatName(nameIn, i);
            row.owns |= PageControl::kOwnsName;
        }
        if (copyCaptions) {
            // The row ends the table only with a null caption, so a copied row always gets text.
            row.caption = copyText(caption ? caption : "");
            row.owns |= PageControl::kOwnsCaption;
        } else {
            row.caption = caption ? caption : "";
        }
        // While EmbedPage runs, the rows sit in this page's table but belong to the embedded page.
        row.owner = embedding ? embedding : this;
        extentX = std::max(extentX, row.x + w);
        extentY = std::max(extentY, row.y + h);
        ++rowCount;
    }
    return rowCount;
}

// Frees the marked strings before the array that holds their pointers. The null table afterwards
// is what lets BuildControlTable build again; a second call finds no rows.
void QVFpage::ClearControls() {
    for (int i = 0; i < rowCount; ++i) {
        if (table[i].owns & PageControl::kOwnsName) std::free(const_cast<char*>(table[i].name));
        if (table[i].owns & PageControl::kOwnsCaption) std::free(const_cast<char*>(table[i].caption));
    }
    delete[] table;
    table = nullptr;
    rowCount = rowCapacity = 0;
    extentX = extentY = 0;
}

namespace {

// Must count as expandList expands, since BuildControlTable sizes the table by it. A row with
// count 0, one with count 3 and a nested list of two single rows give 1 + 3 + 2 = 6.
int expandedCount(const PageControl* list) {
    int n = 0;
    for (const PageControl* row = list; row && row->caption; ++row) {
        if (row->flags == -1) n += expandedCount(reinterpret_cast<const PageControl*>(row->caption));
        else n += std::max<int>(row->count, 1);
    }
    return n;
}

// The i-th of the "|"-separated pieces of a caption, or the whole caption without separators.
std::string captionPiece(const char* caption, int index) {
    std::string_view text(caption);
    if (text.find('|') == std::string_view::npos) return std::string(text);
    // For "A|B|C" and index 1, "A|" is dropped and the rest is cut at the next bar, leaving "B".
    // Index 3 runs out of bars and gives an empty text, not null, so the row does not end the
    // table.
    for (int i = 0; i < index; ++i) {
        std::size_t bar = text.find('|');
        if (bar == std::string_view::npos) return {};
        text.remove_prefix(bar + 1);
    }
    return std::string(text.substr(0, text.find('|')));
}

}  // namespace

void QVFpage::expandList(const PageControl* list, double ox, double oy) {
    for (const PageControl* row = list; row && row->caption; ++row) {
        // The caption of such a row is really a pointer to another list, whose rows are shifted by
        // this row's x and y. The row itself takes no slot; selectId keeps the id of the nested
        // list entered last.
        if (row->flags == -1) {
            selectId = row->id;
            expandList(reinterpret_cast<const PageControl*>(row->caption), row->x, row->y);
            continue;
        }
        int n = std::max<int>(row->count, 1);
        if (n == 1) {
            PageControl& copy = newRow();
            copy = *row;
            // The strings still belong to the source list, so ClearControls must not free them.
            copy.owns = 0;
            copy.count = 1;
            copy.x += ox;
            copy.y += oy;
            if (!copy.owner) copy.owner = this;
            ++rowCount;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            PageControl& copy = newRow();
            copy = *row;
            copy.count = 1;
            copy.id = static_cast<std::int16_t>(row->id + i);
            // With count 3, stepX 2, x 1 and ox 10 the copies stand at 11, 13 and 15.
            copy.x = i * row->stepX + row->x + ox;
            copy.y = i * row->stepY + row->y + oy;
            // Owned, unlike the original rows, so that the next declaration frees them.
            copy.name = i == 0 ? copyText(row->name ? row->name : "") : formatRepeatName(row->name, i);
            copy.caption = copyText(captionPiece(row->caption, i).c_str());
            copy.owns = PageControl::kOwnsName | PageControl::kOwnsCaption;
            if (!copy.owner) copy.owner = this;
            ++rowCount;
        }
    }
}

void QVFpage::BuildControlTable() {
    // An existing table is kept; a rebuild needs ClearControls first. Counting beforehand lets
    // expandList fill the array without growing it, and an empty descriptor still gets the closing
    // row.
    if (table) return;
    int n = expandedCount(descriptor);
    rowCapacity = n;
    rowCount = 0;
    table = new PageControl[static_cast<std::size_t>(n) + 1];
    expandList(descriptor, 0, 0);
}

void QVFpage::AppendControls(const PageControl* list) { expandList(list, 0, 0); }

void QVFpage::DrawBackground(QVFwnd* window) {
    if (!window) return;
    window->DrawBackground(nullptr);
    window->RestoreBackground(0, 0, 0, 0);
}

QVFpage* QVFpage::EmbedPage(const char* pageNameIn, int selectIdIn) {
    QVFpage* page = Find(pageNameIn);
    if (!page) return nullptr;
    // Checked before any control is declared, so a refusal leaves the table unchanged.
    if (owner && owner->pageCount >= QVFwnd::kMaxPages) {
        EventLogger::Instance().Printf(uiSource(), "Page %s not embedded into %s: %d pages are stacked already",
                                       page->pageName, pageName, QVFwnd::kMaxPages);
        return nullptr;
    }
    // Set only around DeclareControls, so that addRows names the embedded page as owner. selectId
    // is assigned afterwards because expanding nested lists may have changed it.
    embedding = page;
    page->DeclareControls(this);
    selectId = selectIdIn;
    embedding = nullptr;
    if (owner) owner->pages[owner->pageCount++] = page;
    return page;
}

QVFwidget* QVFpage::FindWidget(int id) {
    return owner ? owner->FindWidget(static_cast<std::uint32_t>(id)) : QVFwnd::DummyWidget();
}

// ---- overrides ----

void QVFpage::ApplyOverrides(PageControl* rows) {
    if (!rows) return;
    for (LayoutOverride& o : overrides) {
        PageControl* match = nullptr;
        // The search stops at the first row with id 0, which the empty closing row has.
        for (PageControl* row = rows; row->id != 0; ++row) {
            if (o.id == 0 ? (row->name && std::strcmp(row->name, o.name) == 0) : row->id == o.id) {
                match = row;
                break;
            }
        }
        if (!match) continue;
        // Once learnt, the id replaces the name for later matches, and SetOverride and
        // RemoveOverride can find the entry by it.
        if (o.id == 0) o.id = match->id;
        match->x = o.x;
        match->y = o.y;
        match->w = o.w;
        match->h = o.h;
        // In the lowest byte the mask is 0x07: declared 0x05 and override 0xF2 give 0x05 | 0xF0 =
        // 0xF5.
        auto flags = static_cast<std::uint32_t>(match->flags);
        match->flags = static_cast<std::int32_t>((flags & kDeclaredBits) |
                                                 (static_cast<std::uint32_t>(o.flags) & ~kDeclaredBits));
    }
}

void QVFpage::SetOverride(int id, int x, int y, int w, int h, std::uint32_t flags) {
    auto it = std::find_if(overrides.begin(), overrides.end(), [id](const LayoutOverride& o) { return o.id == id; });
    // One entry per id: a known id is updated in place, a new one is appended.
    if (it == overrides.end()) it = overrides.insert(overrides.end(), LayoutOverride{});
    it->id = id;
    it->x = static_cast<std::int16_t>(x);
    it->y = static_cast<std::int16_t>(y);
    it->w = static_cast<std::int16_t>(w);
    it->h = static_cast<std::int16_t>(h);
    it->flags = static_cast<std::int32_t>(flags);
    // The name comes from the panel's widget slot, cut to 39 characters. Without a panel, or with
    // an id outside the slots, the entry keeps the name it had, which is empty for a new one.
    if (QVFpanel* panel = QVFpanel::Instance(); panel && id >= 0 && id < QVFpanel::kSlotCount)
        std::snprintf(it->name, sizeof it->name, "%.*s", static_cast<int>(LayoutOverride::kNameMax), panel->Slot(id).name);
    if (PanelEditor* editor = panel_hooks::Editor()) editor->MarkOverridden(true);
}

// Drops only the stored entry; rows already changed by ApplyOverrides keep their geometry until
// the table is built anew.
void QVFpage::RemoveOverride(int id) {
    auto it = std::find_if(overrides.begin(), overrides.end(), [id](const LayoutOverride& o) { return o.id == id; });
    if (it == overrides.end()) return;
    overrides.erase(it);
    if (PanelEditor* editor = panel_hooks::Editor()) editor->MarkOverridden(false);
}
