/*
 * Finds a code page by its number, walking the table from its start.
 */
#include "CodePages.h"

namespace tallyra::escpos {

const CodePage* codePageNumbered(int number) {
    for (std::size_t i = 0; i < kCodePageCount; ++i) {
        if (kCodePages[i].number == number) return &kCodePages[i];
    }
    return nullptr;
}

}  // namespace tallyra::escpos
