#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "app/core/log.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_model_internal.hpp"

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

// The runtime's own error line about a provider library it cannot load stays off the console;
// a CUDA provider that cannot be used is said once per environment, in the service's words.
TEST(OnnxRuntime, MissingCudaProviderIsReportedOnceInTheServiceLog) {
  // (built by appending: GCC 12 reports a concatenation of a temporary here as out of bounds)
  std::string model = TROVIK_REPO_ROOT;
  model += "/public/models/bgmi-killfeed.onnx";
  std::vector<std::string> lines;
  trovik::core::log::set_sink([&](const std::string& line) { lines.push_back(line); });
  ::testing::internal::CaptureStderr();
  trovik::services::EngineEnvironment environment;
  auto first = trovik::bgmi::open_detector(model, environment);
  auto second = trovik::bgmi::open_detector(model, environment);
  const std::string console = ::testing::internal::GetCapturedStderr();
  trovik::core::log::set_sink({});

  EXPECT_EQ(console.find("providers_shared"), std::string::npos) << console;
  EXPECT_EQ(console.find("Failed to load library"), std::string::npos) << console;
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("The CUDA execution provider cannot be loaded on this machine") != std::string::npos;
  });
  const auto offered = trovik::bgmi::available_providers();
  const bool cuda_offered = std::find(offered.begin(), offered.end(), "CUDAExecutionProvider") != offered.end();
  if (cuda_offered && first->provider() == "CPUExecutionProvider") {
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(environment.cuda_detector_unloadable());
  } else {
    EXPECT_EQ(said, 0);
  }
  EXPECT_EQ(first->provider(), second->provider());
  for (const auto& l : lines) EXPECT_EQ(l.find("providers_shared"), std::string::npos) << l;
}

TEST(OnnxRuntime, ProviderLibraryMessagesAreRecognised) {
  EXPECT_TRUE(trovik::bgmi::_is_provider_load_noise(
      "Failed to load library libonnxruntime_providers_shared.so with error: cannot open shared object file"));
  EXPECT_TRUE(trovik::bgmi::_is_provider_load_noise("libonnxruntime_providers_cuda.so: cannot open"));
  EXPECT_FALSE(trovik::bgmi::_is_provider_load_noise("Some nodes were not assigned to the preferred provider"));
}
