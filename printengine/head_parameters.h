#pragma once
// The parameters the print engine reads are the application's: declared from its tables when nothing declared
// them yet (a print engine run without the application's declaration, as in its tests and benchmarks).
void DeclareHeadParameters();
