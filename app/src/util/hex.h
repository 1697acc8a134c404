// Bytes as readable hexadecimal, for verbose logs of binary reports.
#pragma once
#include <cstddef>
#include <cstdint>

// "01 AB FF": a malloc'ed string (free it), nullptr on allocation failure.
char *tv_hex_string(const uint8_t *data, size_t size);
