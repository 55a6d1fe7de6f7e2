#include "shell/app.h"

int main() { shell::runService(); }
