#include <cstdio>

int main() {
    std::puts("oggstream: the console program is not there yet");
    return 0;
}
