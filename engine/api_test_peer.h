// ApiTestPeer: the one way the engine's unit tests reach inside an Api, beyond the operations
// every caller has. Nothing outside the tests includes this header.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/api.h"

namespace vl_cep_engine {

class ApiTestPeer {
 public:
  // The seams the Api was built with (the job service and account sync filled in when they
  // were not given). A test changes one only while no request or job of that Api uses it, to
  // make a later step of the same scenario meet a different world.
  static ApiSeams& seams(Api& api) { return api._seams; }
};

}  // namespace vl_cep_engine
