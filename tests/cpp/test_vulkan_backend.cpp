// Vulkan device layer, buffers, pipelines and scene manager on the installed device (lavapipe here),
// run under the Khronos validation layer: any validation error reported during a test fails it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scene/mesh_generators.hpp"
#include "vulkan/vulkan_buffer.hpp"
#include "vulkan/vulkan_context.hpp"
#include "vulkan/vulkan_energy_balance.hpp"
#include "vulkan/vulkan_forward.hpp"
#include "vulkan/vulkan_pipelines.hpp"
#include "vulkan/vulkan_preparing.hpp"
#include "vulkan/vulkan_scene_manager.hpp"

namespace vk = vexa::vulkan;

namespace {

// The initializer of the static runs once, on the first call: it makes a directory named after the
// process id, writes the layer's settings there and sets the environment. Later calls only return
// the path.
std::string validation_log_path() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("vexa_vk_validation_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string log = (dir / "validation.log").string();
        // The temporary stream closes at the end of this statement, so the settings are complete
        // on disk before the environment points to them. Only errors are reported, so warnings
        // never reach the log.
        std::ofstream(dir / "vk_layer_settings.txt") << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                                     << "khronos_validation.report_flags = error\n"
                                                     << "khronos_validation.log_filename = " << log << "\n";
        // Read by the loader and the layer when an instance is created, so set before any exists.
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
        // std::atexit takes a plain function pointer, so its lambda cannot capture the directory
        // and has to reach it through a static.
        static const std::string* doomed = new std::string(dir.string());  // outlives the static destructors
        std::atexit([] { std::filesystem::remove_all(*doomed); });
        return log;
    }();
    return path;
}

// Returns the whole log as it stands now, or an empty string while the file does not exist yet.
// The callers compare sizes and offsets of this text.
std::string read_log() {
    std::ifstream f(validation_log_path());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class VulkanTest : public ::testing::Test {
protected:
    // The log path is asked for first because that call sets the environment the layer reads when
    // the context creates its instance. The other way round, the tests would run without
    // validation. One context then serves the whole suite.
    static void SetUpTestSuite() {
        validation_log_path();
        context_ = new vk::VulkanContext(0);
    }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    // Remembers how long the log is before the test body, so that TearDown looks only at what was
    // added since and one test's errors are not charged to the next.
    void SetUp() override { log_before_ = read_log().size(); }
    void TearDown() override {
        // A context created inside the test reopens (and truncates) the layer's log.
        const std::string all = read_log();
        // A log shorter than the mark must have been truncated, so all of it is new. With a mark
        // of 900 and a log of 200 bytes, substr(900) would throw std::out_of_range; the whole 200
        // bytes are searched instead.
        const std::string fresh = all.size() >= log_before_ ? all.substr(log_before_) : all;
        EXPECT_EQ(fresh.find("Validation Error"), std::string::npos) << fresh.substr(0, 4000);
    }
    // Moves the mark to the log's present end. A test that provokes validation errors on purpose
    // calls this last, or TearDown would fail it for them.
    void forget_log() { log_before_ = read_log().size(); }

    // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite. Buffers and scene
    // managers that tests build on it have to be gone before that, which locals of a test body
    // are.
    static vk::VulkanContext* context_;
    size_t log_before_ = 0;
};
vk::VulkanContext* VulkanTest::context_ = nullptr;

std::string shader(const char* name) { return std::string(VEXA_SHADER_DIR) + "/" + name; }

}  // namespace

// Guards the other tests of the fixture: if the layer were not loaded, their logs would stay empty
// and TearDown would pass whatever they did.
TEST_F(VulkanTest, ValidationLayerIsActiveAndReportsErrors) {
    ASSERT_TRUE(std::filesystem::exists(validation_log_path())) << "the validation layer did not start";
    // A buffer without usage flags is invalid; the driver tolerates it, the layer must report it.
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 64;
    bci.usage = 0;
    VkBuffer b = VK_NULL_HANDLE;
    // Creation may succeed or fail here, since only the layer's report matters. The buffer is
    // destroyed when there is one, so the device is left with nothing of this test.
    if (vkCreateBuffer(context_->device, &bci, nullptr, &b) == VK_SUCCESS) vkDestroyBuffer(context_->device, b, nullptr);
    EXPECT_NE(read_log().substr(log_before_).find("Validation Error"), std::string::npos);
    forget_log();
}

// Expects a machine where lavapipe is the one compatible device: index 0 is valid, and the message
// for index 1000 gives the half-open range [0, 1).
TEST_F(VulkanTest, ContextSelectsLavapipe) {
    EXPECT_NE(context_->device_name().find("llvmpipe"), std::string::npos);
    EXPECT_EQ(context_->get_device_index(), 0);
    EXPECT_GE(context_->api_version(), VK_MAKE_API_VERSION(0, 1, 2, 0));
    EXPECT_THROW(vk::VulkanContext(-1), std::out_of_range);
    try {
        vk::VulkanContext c(1000);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Vulkan compatible device index 1000 is outside [0, 1)");
    }
}

// device_order(x, y) is true when x ranks before y. Each step below makes the previous criterion
// equal, so that the next one has to decide.
TEST(VulkanDeviceOrder, RanksCompatibilityTypeMemoryThenIds) {
    vk::VulkanDeviceInfo a, b;
    a.compatible = b.compatible = true;
    a.device_type = 1;  // integrated, more memory
    a.device_local_bytes = 16;
    b.device_type = 2;  // discrete
    b.device_local_bytes = 8;
    // The discrete device with 8 wins over the integrated one with 16: type is compared before
    // memory.
    EXPECT_TRUE(vk::device_order(b, a));
    a.device_type = 2;
    EXPECT_TRUE(vk::device_order(a, b));
    // Type and memory now tie at 2 and 16, so the vendor ids decide and the lower one, 1, goes
    // first.
    b.device_local_bytes = 16;
    a.vendor_id = 2;
    b.vendor_id = 1;
    EXPECT_TRUE(vk::device_order(b, a));
    // With the vendor ids equal too, the names are compared as text, and "gpu" sorts before
    // "gpu2".
    b.vendor_id = 2;
    a.name = "gpu";
    b.name = "gpu2";
    EXPECT_TRUE(vk::device_order(a, b));
    b.compatible = false;
    b.device_type = 2;
    EXPECT_TRUE(vk::device_order(a, b));
}

// Both ways a recorder can throw are tried: an empty std::function, which throws when called, and
// one that throws by itself. Each exception must reach the caller unchanged and leave the context
// ready for another submission.
TEST_F(VulkanTest, FailedSubmissionDoesNotBlockTheNext) {
    EXPECT_THROW(context_->submit_immediate(vk::CommandRecorder{}), std::bad_function_call);
    EXPECT_THROW(context_->submit_immediate([](VkCommandBuffer) { throw std::runtime_error("recorder failed"); }),
                 std::runtime_error);
    int calls = 0;
    context_->submit_immediate([&](VkCommandBuffer) { ++calls; });  // would wait for ever on a reset fence
    // A second good submission shows that the first one also left the context reusable, not just
    // that it got through.
    context_->submit_immediate([&](VkCommandBuffer) { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST_F(VulkanTest, BufferTransfersAndBounds) {
    vk::Buffer b(context_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent, vk::kDeviceHostCoherent);
    std::vector<uint8_t> in(64), out(64, 0);
    for (int i = 0; i < 64; ++i) in[i] = static_cast<uint8_t>(i);
    b.upload_buffer(in.data(), 64, 0);
    // Offset 48 plus 16 bytes ends exactly at the buffer's 64, the last range allowed. Byte i was
    // uploaded with value i, so the first byte read back is 48.
    b.download_buffer(out.data(), 16, 48);
    EXPECT_EQ(out[0], 48);
    // One byte past the end: 48 + 17 = 65. The upload below crosses the end by its size alone.
    EXPECT_THROW(b.download_buffer(out.data(), 17, 48), std::out_of_range);
    EXPECT_THROW(b.upload_buffer(in.data(), 65, 0), std::out_of_range);
    // A null destination is refused even for zero bytes, whereas the next call, with a real
    // pointer, may ask for zero bytes at the very end, offset 64.
    EXPECT_THROW(b.download_buffer(nullptr, 0, 0), std::out_of_range);
    b.download_buffer(out.data(), 0, 64);  // zero bytes: nothing mapped, nothing copied
    b.upload_buffer(in.data(), 0, 0);
    EXPECT_THROW(vk::Buffer(context_, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent), std::invalid_argument);
    // Only device-local memory is asked for, without the host-visible property, so a download has
    // to be refused with a clear text instead of trying to map the memory.
    vk::Buffer device_only(context_, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    try {
        device_only.download_buffer(out.data(), 4, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Vulkan: buffer memory is not host visible");
    }
    // A move hands the Vulkan handles over and leaves the source with a null context. Destroying
    // the emptied source, or the same buffer twice, must then do nothing, or the handles would be
    // freed more than once.
    vk::Buffer moved = std::move(b);
    EXPECT_EQ(b.context, nullptr);
    b.destroy_buffer();
    moved.destroy_buffer();
    moved.destroy_buffer();
}

TEST_F(VulkanTest, GrowthAndFixedPointAccumulators) {
    // Pairs of bytes needed and size expected: the next power of two, but at least 256. So 257
    // gives 512, 1000 gives 1024, and a request for nothing still gives a buffer of 256.
    const std::pair<uint64_t, uint64_t> fresh[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {0, 256}};
    for (const auto& [need, size] : fresh) {
        // The slot starts null and is filled by the grow call. The caller owns what it holds and
        // gives it back with release_buffer.
        vk::Buffer* slot = nullptr;
        EXPECT_EQ(vk::grow_device_buffer(slot, context_, need, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)->size, size);
        vk::release_buffer(slot);
    }
    vk::Buffer* slot = nullptr;
    vk::grow_transfer_buffer(slot, context_, 1024);
    // Kept to show that a request which already fits returns the same buffer. It is compared
    // before the growth to 5000 bytes, after which this pointer must not be used.
    vk::Buffer* same = slot;
    EXPECT_EQ(vk::grow_transfer_buffer(slot, context_, 1024), same);
    EXPECT_EQ(vk::grow_transfer_buffer(slot, context_, 5000)->size, 8192u);
    // Each accumulator is two words, low word first, holding a 64-bit count of 1/2^32 units. The
    // first pair is 3 + 0x80000000 / 2^32 = 3 + 0.5 = 3.5, and the second is 7 + 0 = 7.
    const uint32_t words[4] = {0x80000000u, 3u, 0u, 7u};
    slot->upload_buffer(words, sizeof(words), 0);
    const auto v = vk::download_fixed_point_accumulators(*slot, 2);
    EXPECT_FLOAT_EQ(v[0], 3.5f);
    EXPECT_FLOAT_EQ(v[1], 7.0f);
    vk::release_buffer(slot);
}

// Needs no device: the limits are filled in by hand, so the edges tested are the same on every
// machine.
TEST(VulkanLimits, DispatchSplitAndStorageRange) {
    VkPhysicalDeviceLimits limits{};
    limits.maxComputeWorkGroupCount[0] = 65535;
    limits.maxComputeWorkGroupCount[1] = 65535;
    limits.maxStorageBufferRange = 128u << 20;
    // One group more than a single row holds. The result is 65535 by 2, which is 131070 groups for
    // the 65536 asked, so a split dispatch can run more groups than there is work for.
    auto g = vk::split_dispatch_groups(65536, limits);
    EXPECT_EQ(g.x, 65535u);
    EXPECT_EQ(g.y, 2u);
    g = vk::split_dispatch_groups(100, limits);
    EXPECT_EQ(g.x, 100u);
    EXPECT_EQ(g.y, 1u);
    // No work gives zero groups in x instead of being rounded up to one or refused.
    EXPECT_EQ(vk::split_dispatch_groups(0, limits).x, 0u);
    // 65535 * 65535 is the most that two dimensions can hold, and one more is refused. The
    // uint64_t operand matters: the same product in int would overflow.
    EXPECT_THROW(vk::split_dispatch_groups(uint64_t{65535} * 65535 + 1, limits), std::length_error);
    // A size equal to the limit is accepted; only the next byte, in the call below, is refused.
    vk::check_storage_buffer_range(128u << 20, limits, "rays");
    try {
        vk::check_storage_buffer_range((128u << 20) + 1, limits, "rays");
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find("maxStorageBufferRange of 134217728 bytes"), std::string::npos);
    }
}

TEST(VulkanSpirv, LoadErrorsAndPaths) {
    const auto dir = std::filesystem::temp_directory_path() / ("vexa_spirv_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // SPIR-V is a stream of 32-bit words. A file of 0 bytes has no words, and one of 6 bytes ends
    // in the middle of its second word; both get the same error, which names the path.
    std::ofstream(dir / "empty.spv").close();
    std::ofstream(dir / "six.spv") << "abcdef";
    for (const char* name : {"empty.spv", "six.spv"}) {
        const std::string p = (dir / name).string();
        try {
            vk::load_spirv(p);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid SPIR-V shader: " + p);
        }
    }
    try {
        vk::load_spirv((dir / "missing.spv").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        // The path, and the argument whose directory the shaders are read from.
        EXPECT_EQ(std::string(e.what()), "Vulkan shader not found: " + (dir / "missing.spv").string() +
                                             " (the compute shaders are read from the directory of the trace_shader "
                                             "path given to VulkanSceneManager)");
    }
    // The file name is replaced and the directory kept. A path without a directory gives the bare
    // name, with no "./" or "/" put in front.
    EXPECT_EQ(vk::shader_path_beside("/a/b/trace.spv", "lidar.spv"), "/a/b/lidar.spv");
    EXPECT_EQ(vk::shader_path_beside("trace.spv", "lidar.spv"), "lidar.spv");
    EXPECT_EQ(vk::load_spirv(shader("trace.spv"))[0], 0x07230203u);
    std::filesystem::remove_all(dir);
}

TEST_F(VulkanTest, ComputeFamilyCreation) {
    vk::ComputePipelineFamily f;
    vk::ComputeFamilySpec spec{"trace test", true, 5, 4, "main"};  // the TLAS, rays, hits and the tie sizes (two)
    // The shader file is missing, so creation fails after the layouts have been made. The family
    // is then half filled: no pipeline, but a set layout that the second call on the same object
    // goes on with.
    EXPECT_THROW(vk::create_compute_family(*context_, f, spec, shader("missing.spv")), std::runtime_error);
    EXPECT_EQ(f.pipeline, VK_NULL_HANDLE);
    EXPECT_NE(f.set_layout, VK_NULL_HANDLE);  // kept for the next attempt
    vk::create_compute_family(*context_, f, spec, shader("trace.spv"));
    EXPECT_NE(f.pipeline, VK_NULL_HANDLE);
    // A second family of the program has layouts of its own and the context's pipeline, which outlives both.
    vk::ComputePipelineFamily g;
    vk::create_compute_family(*context_, g, spec, shader("trace.spv"));
    EXPECT_EQ(g.pipeline, f.pipeline);
    EXPECT_NE(g.set_layout, f.set_layout);
    // Releasing one family clears its own handles only. The shared pipeline stays with the
    // context, so g can still be released afterwards.
    vk::release_compute_family(*context_, f);
    EXPECT_EQ(f.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(f.set_layout, VK_NULL_HANDLE);
    vk::release_compute_family(*context_, g);
}

// Callers asking a fresh context for one program at once wait for one pipeline, made once: they queue on the
// context's lock (held here) and ask while the first caller's pipeline is being made.
TEST_F(VulkanTest, CallersOfOneProgramAtOnceShareOnePipeline) {
    // A context of its own, because the suite's may already hold this program from an earlier
    // test, and pipelines_made has to start from zero.
    vk::VulkanContext fresh(0);
    const std::vector<uint32_t> words = vk::load_spirv(shader("trace.spv"));
    const vk::ComputeFamilySpec spec{"trace test", true, 5, 4, "main"};
    constexpr size_t kCallers = 4;
    std::vector<vk::ComputePipelineFamily> families(kCallers);
    // An exception leaving a thread's function would end the process, so each caller stores its
    // text under its own index. Both vectors have their full size before the threads start, so the
    // references stay valid and no two threads write the same element.
    std::vector<std::string> errors(kCallers);
    std::vector<std::thread> callers;
    {
        // The lock has to be let go at the end of this block, before the joins below: the callers
        // cannot finish while it is held, and joining them here would wait for ever.
        const std::lock_guard<std::mutex> hold(fresh.shared_pipelines_mutex);
        for (size_t i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] {
                try {
                    vk::create_compute_family(fresh, families[i], spec, words);
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            });
        // Gives the threads time to start and reach the lock. The test would still pass if one
        // came late, but would then show less about callers arriving together.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::thread& t : callers) t.join();
    // Compared with a vector of empty strings: no caller failed, and on a mismatch the output
    // shows the texts of those that did.
    EXPECT_EQ(errors, std::vector<std::string>(kCallers));
    EXPECT_EQ(fresh.pipelines_made.load(), 1u);
    const VkPipeline shared = families[0].pipeline;
    for (vk::ComputePipelineFamily& f : families) {
        EXPECT_EQ(f.pipeline, shared);
        // Each family has layouts of its own on the fresh context, so all of them are released
        // before that context goes out of scope.
        vk::release_compute_family(fresh, f);
    }
}

// A pipeline whose making failed is not kept as failed: the next caller has it made again (a new failure here, not
// the first one handed on), and the context holds nothing of it.
TEST_F(VulkanTest, APipelineThatFailedIsMadeAgainOnTheNextCall) {
    vk::VulkanContext fresh(0);
    const std::vector<uint32_t> words = vk::load_spirv(shader("trace.spv"));
    vk::ComputeFamilySpec spec{"compile required", true, 5, 4, "main"};
    // With this flag Vulkan returns without a pipeline whenever making it would need a compile,
    // which gives a failure on demand from a valid shader.
    spec.flags = VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT;
    // Holding both exceptions keeps the first object alive, so the second cannot be given the same
    // address and look equal by chance.
    std::exception_ptr failures[2];
    for (std::exception_ptr& failure : failures) {
        vk::ComputePipelineFamily f;
        try {
            vk::create_compute_family(fresh, f, spec, words);
        } catch (const std::runtime_error&) {
            failure = std::current_exception();
        }
        // Needed after a failure too, since a family keeps the layouts made before its pipeline
        // failed.
        vk::release_compute_family(fresh, f);
    }
    ASSERT_TRUE(failures[0] && failures[1]);
    // Two exception_ptr values are equal only when they refer to the same exception object.
    // Unequal ones show that the second call raised an error of its own rather than the stored
    // first one.
    EXPECT_NE(failures[0], failures[1]);
    {
        // The two containers are guarded by this mutex, so it is taken even for reading. Both must
        // be empty: a leftover entry would make the next caller wait for, or receive, a pipeline
        // that does not exist.
        const std::lock_guard<std::mutex> lock(fresh.shared_pipelines_mutex);
        EXPECT_TRUE(fresh.pending_pipelines.empty());
        EXPECT_TRUE(fresh.shared_pipelines.empty());
    }
    forget_log();  // the layer reports the absent entry point
}

TEST(VulkanTransforms, InverseTransposeAndSingular) {
    // Three rows of four values, the fourth being the translation: scales 2, 4 and 5, moved by (5,
    // 6, 7). The inverses are 0.5, 0.25 and 0.2, and the translation slot comes back as 0.
    const std::array<float, 12> m = {2, 0, 0, 5, 0, 4, 0, 6, 0, 0, 5, 7};
    const auto inv = vk::invert_instance_transform(m);
    EXPECT_FLOAT_EQ(inv[0], 0.5f);
    EXPECT_FLOAT_EQ(inv[5], 0.25f);
    EXPECT_FLOAT_EQ(inv[10], 0.2f);
    EXPECT_FLOAT_EQ(inv[3], 0.0f);
    // The pure scale above equals its own transpose and could not show a missing one. This matrix
    // maps x to x + 2y, so its inverse holds -2 at row 0, column 1; transposed, that value sits at
    // index 4 and index 1 is 0.
    const std::array<float, 12> shear = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const auto s = vk::invert_instance_transform(shear);  // transpose of the inverse
    EXPECT_FLOAT_EQ(s[4], -2.0f);
    EXPECT_FLOAT_EQ(s[1], 0.0f);
    // The determinant is 1e-8. It is not exactly zero, but small enough to be refused as singular.
    EXPECT_THROW(vk::invert_instance_transform({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1e-8f, 0}), std::invalid_argument);
}

TEST_F(VulkanTest, SceneBuildTraceAndRefit) {
    vk::VulkanSceneManager sm(*context_, shader("trace.spv"));
    std::vector<float> p, n;
    std::vector<int32_t> t;
    vexa::generate_sphere(1.0f, 0.0f, 0.0f, 0.0f, 2, p, n, t);
    std::vector<vexa::Vec3f> verts, norms;
    std::vector<vexa::Int3> tris;
    // The generator writes flat arrays, while add_mesh takes rows, so every three values become
    // one vertex, normal or triangle.
    for (size_t i = 0; i < p.size(); i += 3) verts.push_back({p[i], p[i + 1], p[i + 2]});
    for (size_t i = 0; i < n.size(); i += 3) norms.push_back({n[i], n[i + 1], n[i + 2]});
    for (size_t i = 0; i < t.size(); i += 3) tris.push_back({t[i], t[i + 1], t[i + 2]});
    sm.add_mesh(verts, norms, tris, 3);
    // Unit spheres centred at height 2, with scales 1 and 2, so their tops are at z = 3 and z = 4.
    // The second one sets max_height.
    sm.add_instance(0, 0, 0, 2, 1);
    sm.add_instance(0, 5, 0, 2, 2);
    // Tracing before build is refused, even with no rays to trace.
    EXPECT_THROW(sm.trace_closest({}), std::runtime_error);
    sm.build();
    EXPECT_TRUE(sm.is_built());
    EXPECT_FLOAT_EQ(sm.max_height(), 4.0f);
    std::vector<vk::ClosestHitRay> rays(2);
    // Both rays start at z = 10 and go straight down, so the distances are 10 - 3 = 7 and 10 - 4 =
    // 6.
    rays[0].origin = {0, 0, 10};
    rays[0].direction = {0, 0, -1};
    rays[1].origin = {5, 0, 10};
    rays[1].direction = {0, 0, -1};
    auto hits = sm.trace_closest(rays);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].instance_id, 0);
    EXPECT_NEAR(hits[0].t, 7.0f, 1e-3f);
    EXPECT_EQ(hits[1].instance_id, 1);
    EXPECT_NEAR(hits[1].t, 6.0f, 1e-3f);
    EXPECT_EQ(hits[1].material_id, 3);
    // Global primitive ids run through the instances in order: those of instance 1 start after all
    // the triangles of instance 0, even though both use the same mesh.
    EXPECT_EQ(hits[1].global_primitive_id, static_cast<int32_t>(tris.size()) + hits[1].primitive_id);
    EXPECT_GT(hits[0].normal.z, 0.9f);
    // The new transform replaces the old placement and is not added to it: the centre goes to z =
    // -20, so the ray travels 10 + 19 = 29. Added to the old height of 2 it would have been 27.
    const float moved[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -20};
    sm.update_instance_transform(0, moved);
    sm.refit_ias();
    hits = sm.trace_closest(rays);
    EXPECT_NEAR(hits[0].t, 29.0f, 1e-3f);  // the sphere now tops out at z = -19
    // The build counted as revision 1 and the refit as 2, so whatever depends on the geometry can
    // tell that it moved.
    EXPECT_EQ(sm.geometry_build_revision(), 2u);
}

// A run holds the scene: every mutating member refuses with std::runtime_error and changes nothing.
TEST_F(VulkanTest, MutationDuringRunIsRefused) {
    // The scene is made complete and built first, so that there is state to lose and the run
    // guard, not a missing build, is what refuses the calls.
    vk::VulkanSceneManager sm(*context_, shader("trace.spv"));
    const std::vector<vexa::Vec3f> verts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    sm.add_mesh(verts, {}, {{0, 1, 2}}, 0);
    sm.add_instance(0, 0, 0, 0, 1);
    sm.add_material(0, 0);
    sm.set_num_bands(1);
    sm.upload_spectral_params({0.5f});
    sm.build();
    const float eye[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Each entry pairs a member's name, shown when its check fails, with a call of it. A member
    // added to the scene manager that changes the scene belongs in this table as well, or nothing
    // here checks its refusal.
    const std::vector<std::pair<const char*, std::function<void()>>> mutators = {
        {"add_mesh", [&] { sm.add_mesh(verts, {}, {{0, 1, 2}}, 0); }},
        {"add_instance", [&] { sm.add_instance(0, 1, 0, 0, 1); }},
        {"add_instance_xform", [&] { sm.add_instance_xform(0, eye); }},
        {"add_instances_xform", [&] { sm.add_instances_xform(0, eye, 1); }},
        {"update_instance_transform", [&] { sm.update_instance_transform(0, eye); }},
        {"add_material", [&] { sm.add_material(0, 0); }},
        {"material", [&] { sm.material(0); }},
        {"upload_spectral_params", [&] { sm.upload_spectral_params({1.0f}); }},
        {"update_spectral_params", [&] { sm.update_spectral_params(0, {1.0f}); }},
        {"set_num_bands", [&] { sm.set_num_bands(2); }},
        {"set_emitter", [&] { sm.set_emitter(0, {0, 0, 1}, 0); }},
        {"update_emitter_direction", [&] { sm.update_emitter_direction({0, 0, 1}); }},
        {"set_sensor", [&] { sm.set_sensor(vexa::SensorConfig{}, true); }},
        {"set_sky", [&] { sm.set_sky(0); }},
        {"set_directional_sky", [&] { sm.set_directional_sky(0); }},
        {"set_hw_sky", [&] { sm.set_hw_sky(0, 0, 0, 1); }},
        {"set_repetitive", [&] { sm.set_repetitive(2, 1, 1); }},
        {"set_thermal_mode", [&] { sm.set_thermal_mode(true, {10.0f}); }},
        {"set_sif_only_mode", [&] { sm.set_sif_only_mode(true); }},
        {"set_measurement_plane", [&] { sm.set_measurement_plane(1.0f); }},
        {"set_primitive_emissivities", [&] { sm.set_primitive_emissivities({1.0f}); }},
        {"set_primitive_temperatures", [&] { sm.set_primitive_temperatures({300.0f}); }},
        {"clear_primitive_temperatures", [&] { sm.clear_primitive_temperatures(); }},
        {"set_primitive_sif_spectra", [&] { sm.set_primitive_sif_spectra({1.0f}, 1); }},
        {"clear_primitive_sif_spectra", [&] { sm.clear_primitive_sif_spectra(); }},
        {"set_instance_turbid_thermal_state", [&] { sm.set_instance_turbid_thermal_state({1}, {1}, {1}, {1}); }},
        {"clear_instance_turbid_thermal_state", [&] { sm.clear_instance_turbid_thermal_state(); }},
        {"set_instance_sif_spectra", [&] { sm.set_instance_sif_spectra({1.0f}, 1); }},
        {"clear_instance_sif_spectra", [&] { sm.clear_instance_sif_spectra(); }},
        {"clear_instance_sif_source_fields", [&] { sm.clear_instance_sif_source_fields(); }},
        {"set_optical_turbid_media", [&] { sm.set_optical_turbid_media({}, {}, {}, {}, {-1}); }},
        {"clear_for_reuse", [&] { sm.clear_for_reuse(); }},
        {"build", [&] { sm.build(); }},
        {"build_reuse_geometry", [&] { sm.build_reuse_geometry(); }},
        {"refit_ias", [&] { sm.refit_ias(); }},
    };
    {
        // Stands for a run in progress for as long as it lives. It ends with this block, before
        // the state is read and the scene is changed again.
        const vexa::SceneRunScope run(sm.run_guard());
        for (const auto& [name, call] : mutators) {
            SCOPED_TRACE(name);
            try {
                call();
                ADD_FAILURE() << "accepted during a run";
            } catch (const std::runtime_error& e) {
                // The text is checked because other failures are std::runtime_error too, and one
                // of those must not pass for the refusal.
                EXPECT_NE(std::string(e.what()).find("cannot be changed while a run"), std::string::npos);
            }
        }
    }
    // One instance, one mesh, the 0.5 uploaded at first and revision 1 are the values from before
    // the run. A member that changed something and only then threw would show here.
    EXPECT_EQ(sm.num_instances(), 1);
    EXPECT_EQ(sm.description().meshes.size(), 1u);
    EXPECT_EQ(sm.description().spectral_params, std::vector<float>{0.5f});
    EXPECT_EQ(sm.geometry_build_revision(), 1u);
    EXPECT_TRUE(sm.is_built());
    // After the run the scene changes again.
    EXPECT_NO_THROW(sm.set_measurement_plane(1.0f));
    EXPECT_NO_THROW(sm.refit_ias());
}

// Photon batches: a small first one, then each sized by the last one's rate, never more than twice the last.
TEST(VulkanPhotonBatches, FirstSmallThenByRateAtMostDoubling) {
    // The plan is only arithmetic on the last batch's size, its time and the photons left, so it
    // is tested without a device or a clock.
    const vk::PhotonBatchPlan plan;  // 512 first and at least, 2^21 at most, 0.25 s a batch
    EXPECT_EQ(plan.first_batch(100000), 512);
    EXPECT_EQ(plan.first_batch(10), 10);
    // 2^32 photons left is far above the largest batch, so in the rows using it the remainder
    // never sets the result.
    const int64_t lots = int64_t{1} << 32;
    const struct {
        int64_t last;
        double seconds;
        int64_t remaining, next;
    } rows[] = {
        {1024, 0.0, lots, 2048},           // a clock that read nothing: doubling
        {1024, 0.001, lots, 2048},         // fast: at most twice the last
        {1 << 21, 0.001, lots, 1 << 21},   // never above the most
        {8192, 1.0, lots, 2048},           // 8192 photons a second: a quarter second's worth
        {16384, 3.0, lots, 1344},          // 1365 by rate, down to whole work groups
        {1024, 100.0, lots, 512},          // never below the least
        {1024, 0.001, 100, 100},           // the rest of the run
    };
    // The bounds apply in an order that shows in the rows: 16384 photons in 3 s give 1365 for a
    // quarter second, cut to 21 * 64 = 1344; 1024 in 100 s give 2, raised to 512; but 100 photons
    // left give 100, below the least and not a whole number of groups.
    for (const auto& r : rows) EXPECT_EQ(plan.next(r.last, r.seconds, r.remaining), r.next) << r.last << " " << r.seconds;
}

// Plays the part of a pending Ctrl-C: the poll reports one by throwing, and the error has to come
// out of the wait unchanged.
static void interrupting_poll() { throw std::runtime_error("interrupted"); }

// A caller waiting for a pipeline that lavapipe takes seconds to make answers Ctrl-C (or its run's end) while the
// pipeline is still being made, leaving it to its thread: the pipeline here is made only once the caller has left
// (or after half a minute, failing the test).
TEST(VulkanPipelineWait, EndsOnCtrlCOrCancelWhileThePipelineIsMade) {
    // Two rounds, each with a single way out: first a poll that throws and a cancel flag that
    // stays false, then a flag already true and no poll. Neither can hide a failure of the other.
    for (const bool by_cancel : {false, true}) {
        vk::PendingComputePipeline pending;
        std::mutex m;
        std::condition_variable opened;
        bool open = false;
        std::thread maker([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                // The result is ignored on purpose. After 30 seconds the pipeline is marked done
                // anyway, so a wait that answers neither signal ends and is caught by
                // made_when_left instead of hanging the test.
                opened.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
            }
            {
                // done is set under the mutex the waiter uses, so it cannot change between the
                // waiter's check and its sleep, where the notification would be lost.
                const std::lock_guard<std::mutex> lock(pending.mutex);
                pending.done = true;
            }
            pending.finished.notify_all();
        });
        const std::atomic<bool> cancelled{by_cancel};
        vexa::set_interrupt_poll(by_cancel ? nullptr : &interrupting_poll);
        std::string error = "<no error>";
        {
            const vk::PipelineWaitCancel cancel(cancelled);
            try {
                vk::wait_for_pipeline(pending);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }
        // Taken out again so that later waits in this program do not meet the throwing poll.
        vexa::set_interrupt_poll(nullptr);
        bool made_when_left = false;
        {
            // Read before the maker is let go below. In the other order done could already be true
            // although the caller had left in time.
            const std::lock_guard<std::mutex> lock(pending.mutex);
            made_when_left = pending.done;
        }
        {
            const std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        opened.notify_all();
        // The maker uses pending, m and opened by reference, so it has to finish before they go
        // out of scope at the end of the round.
        maker.join();
        EXPECT_FALSE(made_when_left) << by_cancel;
        EXPECT_EQ(error, by_cancel ? vk::kPipelineWaitCancelledText : "interrupted");
    }
}

// While a run's pipelines are made it reports none done at once, then on and on until they are made: the making
// here ends only once it has seen three reports (or after a minute, failing the count). A callback's error stops
// the reports and is raised once the making has ended.
TEST(VulkanPreparing, ReportsNoneDoneAtOnceAndOnUntilThePipelinesAreMade) {
    std::mutex m;
    std::condition_variable reported;
    std::vector<int64_t> reports;
    // Reports must arrive while the making below is blocked waiting for them, so the two run on
    // different threads and the list needs the mutex.
    const vexa::ProgressCallback progress = [&](int64_t done, int64_t total, double) {
        EXPECT_EQ(total, 7);
        {
            const std::lock_guard<std::mutex> lock(m);
            reports.push_back(done);
        }
        reported.notify_all();
    };
    size_t seen_when_making_began = 0;
    vk::prepare_with_reports(progress, 7, std::chrono::steady_clock::now(), [&] {
        std::unique_lock<std::mutex> lock(m);
        // Taken before any waiting, so a count of at least 1 shows that the first report came
        // before the making began, not during it.
        seen_when_making_began = reports.size();
        // Waiting lets go of the mutex, without which the callback could not add the reports this
        // is waiting for.
        reported.wait_for(lock, std::chrono::seconds(60), [&] { return reports.size() >= 3; });
    });
    EXPECT_GE(seen_when_making_began, 1u);
    EXPECT_GE(reports.size(), 3u);
    // Compared with as many zeros as there were reports: none of them may claim finished work
    // while pipelines are still being made.
    EXPECT_EQ(reports, std::vector<int64_t>(reports.size(), 0));

    // Atomic because the callback raises it on one thread while the making reads it on another.
    std::atomic<int> calls{0};
    bool made = false;
    const vexa::ProgressCallback failing = [&](int64_t, int64_t, double) {
        if (++calls == 2) throw std::runtime_error("stop");
    };
    EXPECT_THROW(vk::prepare_with_reports(failing, 7, std::chrono::steady_clock::now(),
                                          [&] {
                                              // Waits for the second report, the one that throws,
                                              // for at most 600 * 100 ms = 60 s, so missing
                                              // reports give a failed count and not an endless
                                              // test.
                                              for (int i = 0; i < 600 && calls < 2; ++i)
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                              // Longer than a report period: no report comes after the error.
                                              std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                              made = true;
                                          }),
                 std::runtime_error);
    // The error came from a report in the middle of the making, yet made is true: the work ran to
    // its end before the exception reached the caller.
    EXPECT_TRUE(made);
    EXPECT_EQ(calls, 2);
}

// A photon's random stream depends on its index in the run only, and the tallies are integer sums: the same run
// split into batches of one work group gives the same tallies, value for value.
TEST_F(VulkanTest, PhotonBatchSplitLeavesTheAnswerUnchanged) {
    vk::VulkanSceneManager sm(*context_, shader("trace.spv"));
    std::vector<float> pos, nrm;
    std::vector<int32_t> tri;
    vexa::generate_ground_plane(2.0f, 2.0f, pos, nrm, tri, 1.0f);
    sm.add_mesh(vexa::vec3_rows(pos), vexa::vec3_rows(nrm), vexa::int3_rows(tri), 0);
    sm.add_instance(0, 2.0f, 2.0f, 0.0f, 1.0f);
    sm.set_num_bands(1);
    sm.upload_spectral_params({0.5f, 1.0f});
    sm.add_material(0, 0);
    sm.set_emitter(0, {0.3f, 0.0f, 0.95f}, 1);
    sm.set_repetitive(4, 4.0f, 4.0f);
    sm.set_measurement_plane(0.5f);
    sm.build();
    const int64_t photons = 3000;
    std::vector<int64_t> reports;
    // Keeps the running total of each report. Both runs add to the same list, which is why it is
    // cleared between them.
    const vexa::ProgressCallback count = [&](int64_t done, int64_t, double) { reports.push_back(done); };
    const vexa::OpticalFluxResult whole =
        vk::simulate_flux_vulkan(sm, 8, 8, photons, 1, 1.0f, 0, 4, 3, false, count);
    // None done while the pipelines are made, then one report per batch.
    const auto batches = [&] { return std::vector<int64_t>(std::find_if(reports.begin(), reports.end(),
                                                                        [](int64_t d) { return d != 0; }),
                                                           reports.end()); };
    EXPECT_EQ(reports.front(), 0);
    // The default plan starts with 512 photons. What follows depends on the measured speed, so
    // only the first and last totals can be fixed here.
    EXPECT_EQ(batches().front(), 512);
    EXPECT_EQ(reports.back(), photons);
    reports.clear();
    vk::PhotonBatchPlan groups;
    // With first, least and most all 64, the plan has no freedom left and every batch but the last
    // is one group, however fast the device is.
    groups.first = groups.least = groups.most = 64;
    const vexa::OpticalFluxResult split =
        vk::simulate_flux_vulkan(sm, 8, 8, photons, 1, 1.0f, 0, 4, 3, false, count, groups);
    // 3000 photons need 46 full batches of 64, which is 2944, and one of the remaining 56: (3000 +
    // 63) / 64 = 47.
    EXPECT_EQ(batches().size(), static_cast<size_t>((photons + 63) / 64));
    ASSERT_EQ(whole.downwelling.size(), 64u);
    // Exact equality of floats is right here: they come from the same integer sums, whose value
    // does not depend on the order of adding.
    EXPECT_EQ(split.downwelling, whole.downwelling);
    EXPECT_EQ(split.upwelling, whole.upwelling);
    EXPECT_EQ(split.terrain, whole.terrain);
    // The cells' shares differ: the tallies follow each photon's stream, not a uniform fill.
    EXPECT_NE(*std::min_element(whole.downwelling.begin(), whole.downwelling.end()),
              *std::max_element(whole.downwelling.begin(), whole.downwelling.end()));
}

// The energy-balance core in resident mode (as the joint solve calls it): the results stay in the workspace,
// read from the caller's temperature and emissivity buffers, and equal the host run's values; its refusals.
TEST_F(VulkanTest, EnergyBalanceResidentMode) {
    vk::VulkanSceneManager sm(*context_, shader("trace.spv"));
    std::vector<float> p, n;
    std::vector<int32_t> t;
    vexa::generate_sphere(1.0f, 0.0f, 0.0f, 0.0f, 1, p, n, t);
    std::vector<vexa::Vec3f> verts;
    std::vector<vexa::Int3> tris;
    for (size_t i = 0; i < p.size(); i += 3) verts.push_back({p[i], p[i + 1], p[i + 2]});
    for (size_t i = 0; i < t.size(); i += 3) tris.push_back({t[i], t[i + 1], t[i + 2]});
    sm.add_mesh(verts, {}, tris, 0);
    sm.add_mesh({{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    sm.add_instance(0, 0, 0, 2, 1);
    sm.add_instance(1, 0, 0, 0, 1);
    sm.build();
    const int32_t P = sm.n_primitives();
    std::vector<float> temps(static_cast<size_t>(P));
    // Every primitive gets a temperature of its own, in steps of 0.5, so results stored under the
    // wrong index would not compare equal.
    for (int32_t i = 0; i < P; ++i) temps[static_cast<size_t>(i)] = 280.0f + 0.5f * static_cast<float>(i);
    sm.set_primitive_temperatures(temps);
    const std::vector<float> none, sun{0.0f}, sky{250.0f};
    vk::EnergyBalanceFaces host;
    // The reference run: no resident buffers are passed, and the faces come back in host vectors
    // with one value per primitive.
    sm.run_energy_balance_rrt(host, 1, 16, 1, 2, sun, sky, none, 0, 0, 1, true, none, none, none, none, nullptr,
                              nullptr, true, nullptr, nullptr);
    ASSERT_EQ(host.top.size(), static_cast<size_t>(P));

    const uint64_t bytes = 4ull * static_cast<uint64_t>(P);
    vk::Buffer t_buf(context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
    vk::Buffer e_buf(context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
    // The host run was given no emissivities, so the comparison further down relies on 0.97 being
    // what it uses by itself.
    const std::vector<float> emiss(static_cast<size_t>(P), 0.97f);
    t_buf.upload_buffer(temps.data(), bytes);
    e_buf.upload_buffer(emiss.data(), bytes);
    vk::EnergyBalanceFaces resident;
    vk::EnergyBalanceResidentBuffers out;
    sm.run_energy_balance_rrt(resident, 1, 16, 1, 2, sun, sky, none, 0, 0, 1, true, none, none, none, none, nullptr,
                              &out, false, &t_buf, &e_buf);
    // Nothing was copied to the host, so the face vectors stay empty and the results are reached
    // through out.
    EXPECT_TRUE(resident.top.empty() && resident.bot.empty());
    ASSERT_TRUE(out.top && out.bot);
    // These are the caller's own buffers, not copies, so t_buf and e_buf have to live for as long
    // as out is used.
    EXPECT_EQ(out.temperatures, &t_buf);
    EXPECT_EQ(out.emissivities, &e_buf);
    std::vector<float> top(static_cast<size_t>(P)), bot(static_cast<size_t>(P));
    out.top->download_buffer(top.data(), bytes);
    out.bot->download_buffer(bot.data(), bytes);
    // Compared bit for bit, without a tolerance: both modes must do the same computation and
    // differ only in where the results end up.
    EXPECT_EQ(top, host.top);
    EXPECT_EQ(bot, host.bot);

    // One float short of a value per primitive. It must be refused before the shader can read past
    // its end.
    vk::Buffer small(context_, bytes - 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostVisibleCoherent);
    EXPECT_THROW(sm.run_energy_balance_rrt(resident, 1, 16, 1, 2, sun, sky, none, 0, 0, 1, true, none, none, none,
                                           none, nullptr, &out, false, &small, &e_buf),
                 std::invalid_argument);
    // 33 values to match the band count of 33 in the call, so the arrays agree with it and the
    // count itself is what gets refused.
    const std::vector<float> many(33, 1.0f);
    EXPECT_THROW(sm.run_energy_balance_rrt(resident, 0, 16, 33, 2, many, many, none, 0, 0, 1, true, none, none, none,
                                           none, nullptr, nullptr, true, nullptr, nullptr),
                 std::invalid_argument);
    // Reflectance alone stands for the back reflectance too: the same as albedos of the same values.
    const std::vector<float> rho(static_cast<size_t>(P), 0.4f), e{500.0f}, s{20.0f};
    vk::EnergyBalanceFaces a, b;
    // The two runs differ only in which optional array holds the 0.4 values: the first one here,
    // the second one in the next call.
    sm.run_energy_balance_rrt(a, 0, 8, 1, 4, e, s, none, 0.3f, 0, 1, true, rho, none, none, none, nullptr, nullptr,
                              true, nullptr, nullptr);
    sm.run_energy_balance_rrt(b, 0, 8, 1, 4, e, s, none, 0.3f, 0, 1, true, none, rho, none, none, nullptr, nullptr,
                              true, nullptr, nullptr);
    EXPECT_EQ(a.top, b.top);
    EXPECT_EQ(a.bot, b.bot);
}
