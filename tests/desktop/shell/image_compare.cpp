/*
 * Helpers for golden-image tests of Qt Quick windows. stableGrab waits until the window is exposed
 * and has drawn, then grabs until two grabs in a row are equal. compareImages counts the pixels
 * outside a per-channel tolerance. checkGolden ties these to a PNG on disk: it rewrites the PNG
 * when FL_UPDATE_GOLDEN is set, and otherwise reports differences with both images saved to the
 * temporary folder.
 */
#include "image_compare.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace fl::shell_test {

ImageDifference compareImages(const QImage& actualImage, const QImage& expectedImage, int tolerance) {
    ImageDifference d;
    // On a size mismatch, pixels and worstChannel stay 0, so matches() fails only through
    // sameSize.
    if (actualImage.size() != expectedImage.size()) {
        d.sameSize = false;
        return d;
    }
    // Converting both images to ARGB32 lets each scanline be read as QRgb words whatever the
    // source format.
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
            // With tolerance 8, red off by 8 with equal alpha is not counted, but red off by 9 or
            // alpha off by 1 is.
            if (da != 0 || dr > tolerance || dg > tolerance || db > tolerance) ++d.pixels;
        }
    }
    return d;
}

namespace {

// Pumps events for ms milliseconds in slices of at most 10 ms, so rendering can go on between
// grabs.
void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

QImage stableGrab(QQuickWindow* window) {
    int frames = 0;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    QElapsedTimer waited;
    waited.start();
    while ((!window->isExposed() || frames == 0) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The lambda holds frames by reference, so it must be disconnected before frames goes out of
    // scope.
    QObject::disconnect(connection);
    QImage last;
    // This allows up to 50 rounds of 60 ms, about 3 seconds; if no two grabs agree, the final grab
    // is returned anyway.
    for (int i = 0; i < 50; ++i) {
        settle(60);
        QImage now = window->grabWindow();
        if (!last.isNull() && now == last) return now;
        last = now;
    }
    return last;
}

void checkGolden(const QImage& actual, const QString& goldenDir, const QString& name, int tolerance,
                 const char* refreshScript) {
    const QString expectedPath = QDir(goldenDir).filePath(name + QStringLiteral(".png"));
    if (qEnvironmentVariableIsSet("FL_UPDATE_GOLDEN")) {
        ASSERT_TRUE(actual.save(expectedPath)) << expectedPath.toStdString();
        return;
    }
    const QImage expected(expectedPath);
    ASSERT_FALSE(expected.isNull()) << "no golden image " << expectedPath.toStdString() << " (" << refreshScript
                                    << " writes it)";
    const ImageDifference d = compareImages(actual, expected, tolerance);
    if (!d.matches()) {
        // For name main-issue-bar, the files are fl-golden-main-issue-bar-actual.png and
        // -expected.png in the temporary folder.
        const QString out = QDir::temp().filePath(QStringLiteral("fl-golden-") + name);
        actual.save(out + QStringLiteral("-actual.png"));
        expected.save(out + QStringLiteral("-expected.png"));
        ADD_FAILURE() << name.toStdString() << ": " << d.pixels << " pixels differ (worst channel " << d.worstChannel
                      << "); see " << out.toStdString() << "-actual.png";
    }
}

}  // namespace fl::shell_test
