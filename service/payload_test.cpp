#include "service/client.h"

#include <gtest/gtest.h>

namespace vl_client {
namespace {

JobPayload payload_of(const char* json) { return VelloraClient::_payload(Value::parse(json)); }

TEST(Payload, KeepsOnlyUsableLayersAndCountsEveryEntry) {
  JobPayload p = payload_of(R"({"layers": [
      "a text",
      {"image": "", "name": "empty"},
      {"result": "data:image/png;base64,QQ=="},
      {"result": "data:r", "image": "data:i", "name": "Logo", "boundingBox": {"x": 1, "y": 2}},
      {"image": "https://cdn/x.png", "name": 7},
      {"result": null, "image": "data:persisted"}
  ]})");
  ASSERT_EQ(p.layers.size(), 4u);
  EXPECT_EQ(p.layers[0].name, "Layer 3");
  EXPECT_EQ(p.layers[0].image, "data:image/png;base64,QQ==");
  EXPECT_TRUE(p.layers[0].boundingBox.is_null());
  EXPECT_EQ(p.layers[1].name, "Logo");
  EXPECT_EQ(p.layers[1].image, "data:r");  // `result` before `image`
  EXPECT_EQ(p.layers[1].boundingBox, Value::parse(R"({"x": 1, "y": 2})"));
  EXPECT_EQ(p.layers[2].name, "7");
  EXPECT_EQ(p.layers[3].image, "data:persisted");
  EXPECT_EQ(p.layers[3].name, "Layer 6");
}

TEST(Payload, FallsBackKeyByKey) {
  struct Case {
    const char* json;
    const char* result;
    const char* result_type;
    const char* recovery_id;
  };
  const Case cases[] = {
      {R"({})", "", "", ""},
      {R"({"result": "data:a", "resultUrl": "u", "resultText": "t"})", "data:a", "", ""},
      {R"({"result": "", "resultUrl": "https://x/y.png", "resultText": "t"})", "https://x/y.png", "", ""},
      {R"({"result": null, "resultUrl": 0, "resultText": "text"})", "text", "", ""},
      {R"({"resultType": "svg", "recoveryId": 123})", "", "svg", "123"},
      {R"({"recoveryId": "", "resultType": null})", "", "", ""},
  };
  for (const Case& c : cases) {
    JobPayload p = payload_of(c.json);
    EXPECT_EQ(p.result, c.result) << c.json;
    EXPECT_EQ(p.result_type, c.result_type) << c.json;
    EXPECT_EQ(p.recovery_id, c.recovery_id) << c.json;
  }
}

TEST(Payload, PassesTheQuoteOnAsReceived) {
  EXPECT_EQ(payload_of(R"({})").quote, Value::object());
  EXPECT_EQ(payload_of(R"({"quote": {"cr": 4, "w": [1, 2]}})").quote, Value::parse(R"({"cr": 4, "w": [1, 2]})"));
}

TEST(Payload, IgnoresLayersThatAreNotAList) {
  EXPECT_TRUE(payload_of(R"({"layers": {"result": "data:x"}})").layers.empty());
  EXPECT_TRUE(payload_of(R"({"layers": "data:x"})").layers.empty());
  EXPECT_TRUE(payload_of(R"([1, 2])").layers.empty());
}

}  // namespace
}  // namespace vl_client
