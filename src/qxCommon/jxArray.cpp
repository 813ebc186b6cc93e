/*
 * Finds the extremes by linear scan and sorts in place, all by case-insensitive comparison, so
 * GetMax and GetMin need no prior Sort.
 */
#include "qxCommon/jxArray.h"

#include <utility>

NVX_String CStringSort::GetMax() const
{
    // GetAt turns an empty array into an empty string; the unchecked indexing below needs an
    // element 0.
    if (GetSize() < 2)
        return GetAt(0);
    int best = 0;
    for (int i = 1; i < GetSize(); ++i)
        if (items_[static_cast<size_t>(i)].CompareNoCase(items_[static_cast<size_t>(best)]) > 0)
            best = i;
    return items_[static_cast<size_t>(best)];
}

NVX_String CStringSort::GetMin() const
{
    if (GetSize() < 2)
        return GetAt(0);
    int best = 0;
    for (int i = 1; i < GetSize(); ++i)
        if (items_[static_cast<size_t>(i)].CompareNoCase(items_[static_cast<size_t>(best)]) < 0)
            best = i;
    return items_[static_cast<size_t>(best)];
}

void CStringSort::Sort()
{
    // Bubble passes until one makes no exchange; exchanging only strictly
    // greater neighbours keeps equal elements in order.
    bool swapped = true;
    // "c", "a", "b" becomes "a", "b", "c" in one pass; a second, without exchanges, ends the loop.
    while (swapped) {
        swapped = false;
        for (size_t i = 1; i < items_.size(); ++i) {
            if (items_[i - 1].CompareNoCase(items_[i]) > 0) {
                std::swap(items_[i - 1], items_[i]);
                swapped = true;
            }
        }
    }
}
