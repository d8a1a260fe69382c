// The one unit that compiles nlohmann::json's code (see json_instances.hpp).
#define KV_JSON_INSTANCES_HERE
#include "json_instances.hpp"

KV_JSON_INSTANCES()
