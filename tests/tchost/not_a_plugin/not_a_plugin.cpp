// A shared library that loads but is no test component: it has none of the entry points.
extern "C" __attribute__((visibility("default"))) int NotATestComponent() {
    return 42;
}
