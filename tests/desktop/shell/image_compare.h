#pragma once

#include <QImage>
#include <QString>

class QQuickWindow;

namespace fl::shell_test {

// How two renderings differ: alpha must match exactly, each colour channel within `tolerance`.
struct ImageDifference {
    bool sameSize = true;
    int pixels = 0;        // pixels outside the tolerance
    int worstChannel = 0;  // largest difference of any channel (alpha included)
    bool matches() const { return sameSize && pixels == 0; }
};

ImageDifference compareImages(const QImage& actual, const QImage& expected, int tolerance);

// The window's picture once it is on screen, has drawn a frame, and two grabs in a row agree.
QImage stableGrab(QQuickWindow* window);

// Compares `actual` with `<goldenDir>/<name>.png` (each colour channel within `tolerance`, alpha
// exact) and fails the test with both images written to the temporary folder when they differ.
// With FL_UPDATE_GOLDEN set it rewrites the golden image instead; `refreshScript` is what a
// developer runs for that.
void checkGolden(const QImage& actual, const QString& goldenDir, const QString& name, int tolerance,
                 const char* refreshScript);

}  // namespace fl::shell_test
