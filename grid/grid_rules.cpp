#include "grid/grid_rules.h"

#include <algorithm>

namespace tolvex {

namespace {

int Digits(long long n) {
  int d = 1;
  for (n = n < 0 ? -n : n; n >= 10; n /= 10) ++d;
  return d;
}

// Floor division, so that an odd remainder moves a centred rectangle left/up, never right.
int HalfFloor(int v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

int IndicatorWidthForCount(int zeroWidth, long long recordCount) {
  if (recordCount <= 0) return zeroWidth * 3 + 8;
  // Counts below 1000 are sized as three digits, so that the indicator does not change width
  // while a small list grows.
  return zeroWidth * (std::max(Digits(recordCount), 3) + 2) + 8;
}

QString IndicatorGroupNumberText(const std::function<int(int)>& levelOf, int row) {
  const int level = levelOf(row);
  int group = row - 1;  // the group row: the nearest earlier row on a lower level
  while (group >= 0 && levelOf(group) >= level) --group;
  int previous = row - 1;  // the nearest earlier row of the same level below that group row
  while (previous > group && levelOf(previous) != level) --previous;
  const int number = previous > group ? previous - group + 1 : row - group;
  return QString(std::min(level, 10), QLatin1Char(' ')) + QString::number(number);
}

TIndicatorRowText IndicatorRowText(const std::function<int(int)>& levelOf, int row,
                                   int groupedColumns, bool showGroupIndicatorNo) {
  TIndicatorRowText t;
  const int level = levelOf(row);
  if (showGroupIndicatorNo) {
    t.Centred = groupedColumns == 0;
    t.Text = level == 0 ? QString::number(row + 1) : IndicatorGroupNumberText(levelOf, row);
    return t;
  }
  // Without group numbering only nested data rows are numbered: group rows, and data rows of a
  // view without grouping, stay blank.
  if (level != groupedColumns || level == 0) return t;
  t.Text = IndicatorGroupNumberText(levelOf, row);
  return t;
}

QRect LinkTextRect(const QRect& textArea, const QSize& textSize, Qt::Alignment alignment,
                   bool multiLine) {
  if (multiLine && textArea.width() < textSize.width()) return textArea;
  QRect r = textArea;
  const int w = textSize.width(), h = textSize.height();
  if (alignment & Qt::AlignRight)
    r.setLeft(textArea.right() - w + 1);
  else if (alignment & Qt::AlignHCenter)
    r.setLeft(textArea.left() + HalfFloor(textArea.width() - w));
  r.setWidth(w);
  if (alignment & Qt::AlignBottom)
    r.setTop(textArea.bottom() - h + 1);
  else if (alignment & Qt::AlignVCenter)
    r.setTop(textArea.top() + HalfFloor(textArea.height() - h));
  r.setHeight(h);
  return r;
}

}  // namespace tolvex
