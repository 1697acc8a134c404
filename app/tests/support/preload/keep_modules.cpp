// Preloaded into the engine by tests that run the whole program: libraries stay mapped at exit, so
// that the leak checker still names the frames of what they keep (the GL driver's own blocks
// become unreachable, and nameless, once SDL's shutdown unloads it).
extern "C" int dlclose(void *handle) {
    (void) handle;
    return 0;
}
