#pragma once
// The client model maps live with the other model maps.
#include "model_map/ClientModelMap.hpp"
