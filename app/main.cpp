// Program start (placeholder until the main window exists).
#include <cstdio>

int main() {
    std::puts("webcam-demo: the main window is not built yet.");
    return 0;
}
