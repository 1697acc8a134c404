// QR codes (libqrencode): the symbol of a byte string as a black-on-white image.
#pragma once

#include <QByteArray>
#include <QImage>

// Error correction 'L', 'M', 'Q' or 'H'; every module `scale` pixels square, with a quiet zone of
// two modules around the symbol. A null image when the data does not fit.
QImage FMQRCodeImage(const QByteArray &data, char level, int scale);
