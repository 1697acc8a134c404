// The application's activation policy: a regular application (windows in the task bar, a
// Dock-like presence) or an accessory (a menu-bar application without one). Windows and the
// Dock-presence layer read it; the entry sets it before the event loop runs.
#pragma once

enum class FMActivationPolicy { Regular, Accessory };

// Sets the policy. An accessory never quits because its last window closed: it lives in the
// status area and decides itself when to quit. Call after the QApplication exists.
void FMSetActivationPolicy(FMActivationPolicy policy);
FMActivationPolicy FMCurrentActivationPolicy();
