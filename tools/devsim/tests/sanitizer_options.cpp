// The leak checker's suppressions, compiled in: CTest does not pass this program the whole
// sanitizer environment of the build (only its first variable reaches the test).
#ifndef DEVSIM_LSAN_SUPP
#error "DEVSIM_LSAN_SUPP must name the suppression file"
#endif

extern "C" const char *__lsan_default_options() {
    return "suppressions=" DEVSIM_LSAN_SUPP ":print_suppressions=0";
}
