#include "front/driver.h"

#include <cstdio>

void Copyright() {}

int RunTurvek(int, char**) { return 0; }
