// The grid's drawing rules that need no window: row-number texts of the row indicator, its
// width, and the text rectangle of a link cell. The widgets call these; tests call them directly.
#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <functional>

namespace tolvex {

// Width of the row indicator for a number of records: the width of "0" in the indicator's font
// times (digits of the count, at least 3, + 2), plus 8: five zeros for 1 to 999 records, six
// for 1000. An empty dataset gets the width of "000" plus 8.
int IndicatorWidthForCount(int zeroWidth, long long recordCount);

// Text of one row cell of the indicator. levelOf(row) is the visual (nesting) level of a row of
// the view; groupedColumns is the number of grouped columns.
struct TIndicatorRowText {
  QString Text;
  bool Centred = true;  // else left-aligned with 6 more pixels of margin on both sides
};
TIndicatorRowText IndicatorRowText(const std::function<int(int)>& levelOf, int row,
                                   int groupedColumns, bool showGroupIndicatorNo);

// Number of a nested row within its group, preceded by one blank per level (at most 10).
QString IndicatorGroupNumberText(const std::function<int(int)>& levelOf, int row);

// The part of a cell that its text covers, where a link cell reacts to the mouse: the text-area
// bounds fitted to the text's size by the alignment (centring rounds towards negative
// infinity); multi-line text that is wider than the bounds uses the bounds as they are.
QRect LinkTextRect(const QRect& textArea, const QSize& textSize, Qt::Alignment alignment,
                   bool multiLine);

}  // namespace tolvex
