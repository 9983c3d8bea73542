#pragma once
// "GeneralSettings": the operating settings as labelled value fields bound to their parameters, and the glue
// application mode button. Which rows exist and how tightly they are packed depend on the model and options,
// decided each time the page is shown.
#include "frameworklib/ui/qvfpage.h"

class UI_PAGE_GeneralSettings : public QVFpage {
public:
    UI_PAGE_GeneralSettings() : QVFpage("GeneralSettings") {}
    void DeclareControls(QVFpage* target) override;
};
