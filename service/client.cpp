#include "service/client.h"
