// The logo artwork of the main skin: a moonlit mere at dusk under the launcher's name.
#pragma once

#include <QRect>
#include <QString>

class QPainter;

namespace duskmere::skins {

// Paints the artwork into area (the place of the news panel), clipped to it.
void PaintLandscape(QPainter& p, const QRect& area, const QString& display, const QString& serif);

}  // namespace duskmere::skins
