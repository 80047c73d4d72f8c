// The product's model catalogue: every entry is one a download can check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/src/model_catalogue.h"

namespace {

using quenwix::model_catalogue;

TEST(ModelCatalogue, every_entry_can_be_verified_and_found_by_one_name) {
    const auto& catalogue = model_catalogue();
    ASSERT_FALSE(catalogue.empty());
    std::set<std::string> keys, files;
    for (const auto& model : catalogue) {
        SCOPED_TRACE(model.key);
        EXPECT_GT(model.bytes, 0u);
        // Lowercase, as the download's digest is written (the Windows build's
        // gtest has no repetition counts in its expressions).
        EXPECT_EQ(model.sha256.size(), 64u);
        EXPECT_EQ(model.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << model.sha256;
        EXPECT_FALSE(model.description.empty());
        EXPECT_THAT(model.url, testing::StartsWith("https://"));
        EXPECT_THAT(model.url, testing::EndsWith("/" + model.file));
        EXPECT_TRUE(keys.insert(model.key).second) << "key listed twice";
        EXPECT_TRUE(files.insert(model.file).second) << "file listed twice";
        // A key must not be another entry's file name, or one name would mean two models.
        EXPECT_EQ(quenwix::find_model(catalogue, model.key), &model);
        EXPECT_EQ(quenwix::find_model(catalogue, model.file), &model);
    }
    for (const auto& key : keys) EXPECT_FALSE(files.contains(key)) << key;
    EXPECT_EQ(quenwix::find_model(catalogue, "ggml-huge.bin"), nullptr);
}

TEST(ModelCatalogue, the_default_is_the_model_the_application_looks_for) {
    const auto* model = quenwix::find_model(model_catalogue(), quenwix::default_model_key);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->file, "ggml-base.bin");
    EXPECT_EQ(model->url, quenwix::default_model_url());
}

}  // namespace
