#pragma once
// What every page shares: the names of the style word's fields as the pages use them, the bounds of the
// colour and row loops, the millimetre to encoder-count conversion and the pages' log line.
//
// How a page is written (see also tests/pages/README.md):
//   - one class UI_PAGE_<Name> : QVFpage per file pair (pages/<name>_page.h), registered under <Name> by
//     its constructor; one object, made by the program's construction function (ProgramPages) before the
//     first ShowPage;
//   - DeclareControls(target): ClearControls, attach the watchers (FlagWatch::Set, ValueWatch::Attach),
//     AddControl rows on target in screen order (choices by model and state are made here), EmbedPage of
//     the menu or side pages, keypad pages; a page whose look depends on state rebuilds itself in Update
//     with ShowPage(nullptr) when a watcher reports a change, and does nothing else in that update;
//   - OnCommand(id, false) runs on the UI thread: short work at once; work that moves the machine or waits
//     is handed over with StartAsync(id, true) and done in OnCommand(id, true) on the command thread.
#include <cstdint>
#include <optional>

#include "frameworklib/ui/widget_flags.h"

class QVFpanel;

// Kinds and colour indexes of a control row, by the names the pages use.
constexpr std::uint32_t UI_KIND_LABEL = UI_LABEL;
constexpr std::uint32_t UI_KIND_BUTTON = UI_BUTTON;
constexpr std::uint32_t UI_KIND_VALUE = UI_INPUT;
constexpr std::uint32_t UI_KIND_SCROLLBAR = UI_SCROLLBAR;
constexpr std::uint32_t UI_KIND_LED = UI_LED;
constexpr std::uint32_t UI_KIND_GROUP = UI_FRAME;
constexpr std::uint32_t UI_GREEN = 1;
constexpr std::uint32_t UI_RED = 2;
constexpr std::uint32_t UI_YELLOW = 3;
constexpr std::uint32_t UI_BLUE = 4;
constexpr std::uint32_t UI_GREY = 5;

// The pages' loops over the heads: at most 8 colour channels and 8 rows.
constexpr int kPageMaxColours = 8;
constexpr int kPageMaxRows = 8;

// mm at a resolution in counts per inch, truncated toward zero, plus offset counts: the encoder target of
// a move. None (logged with what) when the result does not fit an int32 or is not a number: the page then
// sends no command.
std::optional<std::int32_t> MmToEncoderCounts(double mm, double countsPerInch, double offsetCounts = 0,
                                              const char* what = "move");

// The main panel the pages are shown on; null before it exists.
QVFpanel* MainPanel();

// Whether the machine carries the UV option ("-uv").
bool UvMachine();

// A line in the application's main log.
void PageLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
