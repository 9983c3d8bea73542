#pragma once
// A parameter of the mechanical tree edited on the program's keyboard, with the keypad page the tree attaches beside
// the keys; the keyboard's loop runs on a thread of its own (keypad_touch.h). Closed with Esc at the end of the
// object's life when the test did not close it.
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include "app/panel/kvr_panel.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfwidget.h"
#include "keypad_touch.h"
#include "page_bench.h"
#include "pages/parm_tree.h"
#include "test_util.h"

namespace pagetest {

class KeypadEdit {
public:
    KeypadEdit(PageBench& bench, int parmId) : bench_(bench) {
        ParmTree.openGroup = 0;
        bench.Show("MechanicalParametersTree");
        QVFparm* parm = QVFparm::GetById(parmId);
        edit_ = bench.Aside([&bench, parm] { return bench.Panel().EditText("Value", parm, 0); });
        keyboard = dynamic_cast<QVFkeyboard*>(bench.WaitModal());
    }
    ~KeypadEdit() { Close(false); }
    KeypadEdit(const KeypadEdit&) = delete;
    KeypadEdit& operator=(const KeypadEdit&) = delete;

    // Enter (true) or Esc; the edit's result (false once closed).
    bool Close(bool enter) {
        if (!keyboard) return false;
        bench_.TouchIn(keyboard, enter ? QVFkeyboard::kEnterId : QVFkeyboard::kEscId);
        keyboard = nullptr;
        return bench_.Result(edit_);
    }
    std::vector<std::string> Touch(int id, std::size_t expected = 0, const char* prefix = "CTRL_") {
        return TouchInModal(bench_, keyboard, id, expected, prefix);
    }
    std::string Text(int id) {
        QVFwidget* w = keyboard ? keyboard->FindWidget(id) : nullptr;
        return w ? w->rawText : "";
    }
    // Types the text into the entry; false when the entry does not show it.
    bool Type(const std::string& text) {
        for (char c : text) bench_.TouchIn(keyboard, QVFkeyboard::kCharBaseId + static_cast<unsigned char>(c));
        return qvtest::eventually([&] { return Entry() == text; });
    }
    std::string Entry() const { return keyboard ? keyboard->entry : ""; }

    QVFkeyboard* keyboard = nullptr;

private:
    PageBench& bench_;
    std::future<bool> edit_;
};

}  // namespace pagetest
