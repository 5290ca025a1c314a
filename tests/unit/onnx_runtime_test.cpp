#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "app/services/bgmi_highlights/event_model.hpp"

TEST(OnnxRuntime, ListsItsExecutionProvidersWithTheCpuAmongThem) {
  const std::vector<std::string> direct = Ort::GetAvailableProviders();
  const std::vector<std::string> listed = trovik::bgmi::available_providers();
  std::string all;
  for (const auto& p : listed) all += p + " ";
  EXPECT_EQ(listed, direct);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "CPUExecutionProvider"), listed.end())
      << "providers: " << all;
}

TEST(OnnxRuntime, ServesTheApiVersionOfTheHeaders) {
  // The library comes from a newer release than the headers; it must serve their API.
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr) << "runtime " << base->GetVersionString();
}
