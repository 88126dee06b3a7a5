// vl-illustrator-self-test: runs the Illustrator bridge's self-test against the Illustrator of this
// machine (off Windows, the simulated one named by VL_SIM_ILLUSTRATOR_SCENE) and exits with 0
// when every step worked, 1 otherwise.
#include "illustrator/selftest.h"

int main() { return illustrator_com::_probe(); }
