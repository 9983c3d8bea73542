#include "frameworklib/ui/qvfwidget.h"

void QVFwidget::OnMouseDown(std::uint32_t, int, int) {
    pressed = 1;
    Render();
}

void QVFwidget::OnMouseMove(std::uint32_t, int, int) {}

void QVFwidget::OnMouseUp(std::uint32_t, int, int) {
    pressed = 0;
    Render();
}

void QVFwidget::Activate() {}

void QVFwidget::Render() {}
