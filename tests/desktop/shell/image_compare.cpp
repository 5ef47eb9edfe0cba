#include "image_compare.h"

#include <algorithm>
#include <cstdlib>

namespace fl::shell_test {

ImageDifference compareImages(const QImage& actualImage, const QImage& expectedImage, int tolerance) {
    ImageDifference d;
    if (actualImage.size() != expectedImage.size()) {
        d.sameSize = false;
        return d;
    }
    const QImage a = actualImage.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expectedImage.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* re = reinterpret_cast<const QRgb*>(e.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int dr = std::abs(qRed(ra[x]) - qRed(re[x]));
            const int dg = std::abs(qGreen(ra[x]) - qGreen(re[x]));
            const int db = std::abs(qBlue(ra[x]) - qBlue(re[x]));
            const int da = std::abs(qAlpha(ra[x]) - qAlpha(re[x]));
            d.worstChannel = std::max({d.worstChannel, dr, dg, db, da});
            if (da != 0 || dr > tolerance || dg > tolerance || db > tolerance) ++d.pixels;
        }
    }
    return d;
}

}  // namespace fl::shell_test
