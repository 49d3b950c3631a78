#include "app/desktop/run.h"

int main(int argc, char** argv) { return mavren::app::run(argc, argv); }
