/*
 * Encodes the bytes with libqrencode, then paints each dark module into an 8-bit grayscale image
 * as a block of pixels.
 */
#include "FMQRCode.h"

#include <qrencode.h>

QImage FMQRCodeImage(const QByteArray &data, char level, int scale) {
    const QRecLevel l = level == 'L' ? QR_ECLEVEL_L : level == 'Q' ? QR_ECLEVEL_Q : level == 'H' ? QR_ECLEVEL_H : QR_ECLEVEL_M;
    QRcode *code = QRcode_encodeData(data.size(), reinterpret_cast<const unsigned char *>(data.constData()), 0, l);
    if (!code)
        return QImage();
    constexpr int quiet = 2;
    // A symbol 21 modules wide at scale 4 gives (21 + 4) * 4 = 100 pixels a side.
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    // Bit 0 of a module's byte tells dark from light; the other bits are ignored.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < scale; ++dy) {
                    uchar *row = image.scanLine((y + quiet) * scale + dy);
                    for (int dx = 0; dx < scale; ++dx)
                        row[(x + quiet) * scale + dx] = 0;
                }
    QRcode_free(code);
    return image;
}
