#pragma once
// What the information lists share: a row widget's column stops by the row's kind and its shading, and the
// list model held by the scroll bar "ID_SCROLL".
#include <cstdint>

class QVFwidget;
class QVFwnd;

constexpr int kInfoScrollId = 156;
constexpr int kInfoListFirstId = 1583;  // "ID_LIST1"

// Row kinds: plain text, four or five columns.
enum class InfoRowKind : std::uint8_t { Plain = 0, Four = 4, Five = 5 };
// Row shadings: light, lighter, header.
enum class InfoShading : std::uint8_t { Light = 0, Lighter = 1, Header = 2 };

// Column stops, background and text of one row.
void SetInfoRow(QVFwidget* row, const std::uint32_t* stops, InfoShading shading, const char* text);
// The column stops of an installed-heads row kind (none for plain rows).
const std::uint32_t* InfoKindStops(InfoRowKind kind);
// The list model on the scroll bar: total rows, rows visible, page step (0: the visible count), position.
void SetListModel(QVFwidget* scroll, int total, int visible, int pageStep, int position);
// The list's frame (skin element 0, filled) drawn into the window's background.
void DrawInfoFrame(QVFwnd* window, int x, int y, int w, int h);
