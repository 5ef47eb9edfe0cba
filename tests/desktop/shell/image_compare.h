#pragma once

#include <QImage>
#include <QString>

namespace fl::shell_test {

// How two renderings differ: alpha must match exactly, each colour channel within `tolerance`.
struct ImageDifference {
    bool sameSize = true;
    int pixels = 0;        // pixels outside the tolerance
    int worstChannel = 0;  // largest difference of any channel (alpha included)
    bool matches() const { return sameSize && pixels == 0; }
};

ImageDifference compareImages(const QImage& actual, const QImage& expected, int tolerance);

}  // namespace fl::shell_test
