// The control messages that create UHID devices and feed them reports.
#pragma once
#include <cstdint>

#include "control_msg.h"

// A UHID_CREATE message; name and descriptor are borrowed (static data of the device).
struct tv_control_msg tv_uhid_create_msg(uint16_t id, uint16_t vendor_id, uint16_t product_id,
                                         const char *name, const uint8_t *report_desc,
                                         uint16_t report_desc_size);

// A UHID_INPUT message carrying a copy of the report (at most TV_HID_MAX_SIZE bytes).
struct tv_control_msg tv_uhid_input_msg(uint16_t id, const uint8_t *report, uint16_t size);
