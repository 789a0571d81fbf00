// Turbid domain descriptions, sampling settings, native buffer checks and the sample-pool proof.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "turbid/turbid_buffer_checks.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_sample_pool_checks.hpp"

using namespace vexa::turbid;

namespace {

// Exercises the validators of Turbid descriptions, sampling settings, offset tables and sample
// pools, mostly through tables of single changes to a valid object. expect_error runs a call and
// demands both the error type and the exact text; the type E is caught first, so another standard
// exception is reported as a wrong type. Desc and make_set build the valid starting objects, whose
// views point into their arrays, so those arrays must outlive the call. Cases with several faults
// fix which one is reported, and the pool table is repeated with different thread counts.
template <class E, class F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error type: " << e.what() << " (expected " << text << ")";
    }
}

// Index i gives the identifiers 10 + i, 20 + i and 30 + i, so the two components used below have
// the media 30 and 31. The overlap and parent cases rely on these numbers.
TurbidDomainComponent good_component(uint64_t i) {
    TurbidDomainComponent c;
    c.instance_id = 10 + i;
    c.component_id = 20 + i;
    c.medium_id = 30 + i;
    c.geometry_id = 1;
    for (int a = 0; a < 3; ++a) {
        c.bounds_min[a] = -1.0f;
        c.bounds_max[a] = 1.0f;
    }
    c.leaf_area_density = 1.0f;
    c.leaf_length = 0.1f;
    c.leaf_width = 0.05f;
    return c;
}

// Two components need three overlap offsets; {0, 0, 0} gives both an empty row. The view copies
// pointers and sizes, so a component edited in place shows through an existing view, while a
// resized array needs a new one.
struct Desc {
    std::vector<TurbidDomainComponent> comps{good_component(0), good_component(1)};
    std::vector<uint64_t> offsets{0, 0, 0};
    std::vector<uint64_t> overlaps;
    TurbidDomainDescriptionView view() const {
        TurbidDomainDescriptionView v;
        v.components = comps.data();
        v.component_count = comps.size();
        v.overlap_offsets = {offsets.data(), offsets.size()};
        v.overlap_medium_ids = {overlaps.data(), overlaps.size()};
        return v;
    }
};

}  // namespace

TEST(TurbidBufferChecks, SizeOverflowAndNativeIndex) {
    EXPECT_EQ(check_size_overflow(0, "x"), 1u);
    // The result is the count plus one. UINT64_MAX - 1 is the last input that fits; one more would
    // wrap to 0 and is refused instead.
    EXPECT_EQ(check_size_overflow(UINT64_MAX - 1, "x"), UINT64_MAX);
    expect_error<std::invalid_argument>([] { check_size_overflow(UINT64_MAX, "counter"); },
                                        "counter size overflows size_t");
    EXPECT_NO_THROW(check_native_index(2147483647ull, "x"));
    // The limit is inclusive: 2147483647, the largest signed 32-bit value, passes and the next
    // number is refused. The given name opens the message.
    expect_error<std::invalid_argument>([] { check_native_index(2147483648ull, "Turbid thing"); },
                                        "Turbid thing exceeds native device indexing");
}

TEST(TurbidBufferChecks, OffsetTables) {
    struct Case {
        // expected is the number of entries the table must have, and length is the size of the
        // buffer its last entry must reach.
        std::vector<uint64_t> offsets;
        uint64_t expected, length;
        const char* error;  // nullptr: passes
    };
    // Equal neighbours such as 3, 3 pass and mean an empty row. {0, 9, 7} starts and ends
    // correctly, so only the step back from 9 to 7 gives it away. A lone 0 describes zero rows and
    // passes for an empty buffer, but not for one of length 2. Where no entries are expected, an
    // empty table passes even though the length is 5.
    const Case cases[] = {
        {{0, 3, 3, 7}, 4, 7, nullptr},
        {{0, 3, 2, 7}, 4, 7, "o offsets are non-monotonic or out of range"},
        {{1, 3, 7}, 3, 7, "o offsets must span the referenced buffer"},
        {{0, 3, 6}, 3, 7, "o offsets must span the referenced buffer"},
        {{0, 3, 7}, 4, 7, "o buffer length mismatch"},
        {{0}, 1, 0, nullptr},
        {{0}, 1, 2, "o offsets must span the referenced buffer"},
        {{0, 9, 7}, 3, 7, "o offsets are non-monotonic or out of range"},
        {{}, 0, 5, nullptr},
    };
    for (const Case& c : cases) {
        auto call = [&] { check_buffer_offsets(c.offsets.data(), c.offsets.size(), c.expected, c.length, "o"); };
        if (c.error)
            expect_error<std::invalid_argument>(call, c.error);
        else
            EXPECT_NO_THROW(call());
    }
    // Size 2 agrees with the expected count, so the null pointer itself is what gets refused. It
    // is reported as a length mismatch, not with a text of its own.
    expect_error<std::invalid_argument>([] { check_buffer_offsets(nullptr, 2, 2, 0, "o"); },
                                        "o buffer length mismatch");
}

TEST(TurbidSettings, NamesBudgetsAndValidation) {
    EXPECT_EQ(parse_turbid_sampling_quality("preview"), 0);
    EXPECT_EQ(parse_turbid_sampling_quality("high"), 2);
    // Names are matched exactly: neither capitals nor a trailing space are forgiven, and the
    // message repeats the input unchanged.
    expect_error<std::invalid_argument>([] { parse_turbid_sampling_quality("Standard"); },
                                        "unknown Turbid sampling quality: Standard");
    const char* lad[] = {"spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"};
    // The position in this list is the stored number, so reordering the names would change the
    // meaning of existing values.
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(parse_leaf_angle_distribution(lad[i]), i);
    expect_error<std::invalid_argument>([] { parse_leaf_angle_distribution("Spherical"); },
                                        "unknown de Wit leaf-angle distribution: Spherical");
    expect_error<std::invalid_argument>([] { parse_leaf_angle_distribution("spherical "); },
                                        "unknown de Wit leaf-angle distribution: spherical ");
    // A budget of 0 asks for the quality's own budget, 16384 for quality 2 and 512 for quality 0.
    // A budget above 0 replaces it, so quality 1 with 100 gives 100.
    EXPECT_EQ(make_turbid_sampling_settings(2, 0, 5).sample_budget, 16384u);
    EXPECT_EQ(make_turbid_sampling_settings(0, 0, 5).sample_budget, 512u);
    EXPECT_EQ(make_turbid_sampling_settings(1, 100, 5).sample_budget, 100u);
    expect_error<std::invalid_argument>([] { turbid_quality_sample_budget(3); }, "unknown Turbid quality");

    using Mutate = std::function<void(TurbidSamplingSettings&)>;
    struct Case {
        Mutate mutate;
        const char* error;
        // Marks the case that must raise std::overflow_error. A budget that is too large has a
        // different error type from the other bad settings, and callers that catch only
        // std::invalid_argument would miss it.
        bool overflow;
    };
    // In the last case each dimension is acceptable by itself, but 65536 * 65536 is 4294967296.
    // That is above the index limit and would wrap to 0 in 32 bits, so the product has to be
    // formed in a wider type.
    const Case cases[] = {
        {[](TurbidSamplingSettings& s) { s.quality = 3; }, "unknown Turbid quality", false},
        {[](TurbidSamplingSettings& s) { s.sample_budget = 0; }, "Turbid accepted sample budget must be positive", false},
        {[](TurbidSamplingSettings& s) { s.sample_budget = 4194304; },
         "Turbid accepted sample budget exceeds the native candidate/index limit", true},
        {[](TurbidSamplingSettings& s) { s.orientation_phi_bins = 0; }, "Turbid orientation dimensions must be positive",
         false},
        {[](TurbidSamplingSettings& s) { s.max_samples_per_leaf_cell = 0; },
         "Turbid maximum samples per leaf cell must be positive", false},
        {[](TurbidSamplingSettings& s) { s.orientation_theta_bins = s.orientation_phi_bins = 65536; },
         "Turbid orientation exceeds native device indexing", false},
    };
    for (const Case& c : cases) {
        // Default settings are valid, so each case fails because of its own change.
        TurbidSamplingSettings s;
        c.mutate(s);
        if (c.overflow)
            expect_error<std::overflow_error>([&] { validate_turbid_sampling_settings(s); }, c.error);
        else
            expect_error<std::invalid_argument>([&] { validate_turbid_sampling_settings(s); }, c.error);
    }
    TurbidSamplingSettings s;
    // One below the refused 4194304, so this is the largest budget accepted. On success the
    // validator returns a number, 32 for this budget.
    s.sample_budget = 4194303;
    EXPECT_EQ(validate_turbid_sampling_settings(s), 32u);
}

TEST(TurbidDescription, ValidationRulesInOrder) {
    using Mutate = std::function<void(Desc&, TurbidDomainDescriptionView&)>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The mutation receives the description and its view, because some faults sit in the view's
    // own fields and others in the arrays behind it.
    struct Case {
        const char* name;
        Mutate mutate;
        const char* error;
    };
    // The checks on counts and pointers must come before the component loop: "too many" claims
    // 2147483648 components where two exist, and "null components" has none to read. The flat
    // bound sets the maximum to -1, equal to the minimum, so an extent of exactly zero is refused
    // too.
    const std::vector<Case> cases = {
        {"contract", [](Desc&, TurbidDomainDescriptionView& v) { v.contract_revision = 2; },
         "incompatible Turbid contract revision"},
        {"discrete", [](Desc&, TurbidDomainDescriptionView& v) { v.discrete_medium = 1; },
         "Turbid domain must remain a continuous statistical medium"},
        {"geometry revision", [](Desc&, TurbidDomainDescriptionView& v) { v.geometry_revision = 0; },
         "geometry revision must be non-zero"},
        {"microclimate revision", [](Desc&, TurbidDomainDescriptionView& v) { v.microclimate_revision = 0; },
         "microclimate revision must be non-zero"},
        {"no components", [](Desc&, TurbidDomainDescriptionView& v) { v.component_count = 0; },
         "Turbid domain must contain at least one placed component"},
        {"too many", [](Desc&, TurbidDomainDescriptionView& v) { v.component_count = 2147483648ull; },
         "Turbid component exceeds native device indexing"},
        {"null components", [](Desc&, TurbidDomainDescriptionView& v) { v.components = nullptr; },
         "components buffer length mismatch"},
        {"overlap start", [](Desc& d, TurbidDomainDescriptionView& v) {
             // The table keeps its three entries and never decreases, so the only fault is that it
             // does not start at 0.
             d.offsets = {1, 1, 1};
             v.overlap_offsets = {d.offsets.data(), 3};
         }, "overlap offsets must span the referenced buffer"},
        {"overlap length", [](Desc&, TurbidDomainDescriptionView& v) { v.overlap_offsets.size = 2; },
         "overlap buffer length mismatch"},
        {"missing id", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[1].medium_id = kTurbidNone; },
         "Turbid component stable identifiers are missing"},
        {"dup medium", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[1].medium_id = d.comps[0].medium_id; },
         "duplicate stable medium id"},
        {"dup pair", [](Desc& d, TurbidDomainDescriptionView&) {
             // Both identifiers have to be copied to repeat the pair. The media stay 30 and 31, so
             // the earlier duplicate-medium check does not fire.
             d.comps[1].instance_id = d.comps[0].instance_id;
             d.comps[1].component_id = d.comps[0].component_id;
         }, "duplicate stable instance-component id"},
        {"transform", [nan](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].object_to_world[7] = nan; },
         "component transform contains a non-finite value"},
        {"flat x", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].bounds_max[0] = -1.0f; },
         "Turbid component bounds must have positive extent"},
        {"nan y max after flat-free x", [nan](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].bounds_max[1] = nan; },
         "component bounds contains a non-finite value"},
        {"x flat before y nan", [nan](Desc& d, TurbidDomainDescriptionView&) {
             // Two faults at once: x has no extent and y is not a number. The extent text is
             // expected, so one axis is checked completely before the next is looked at.
             d.comps[0].bounds_max[0] = -1.0f;
             d.comps[0].bounds_max[1] = nan;
         }, "Turbid component bounds must have positive extent"},
        {"density nan", [nan](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].leaf_area_density = nan; },
         "leaf area density contains a non-finite value"},
        {"width zero", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].leaf_width = 0.0f; },
         "leaf_width: Turbid leaf density and dimensions must be positive"},
        {"sidedness", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].sidedness = 3; },
         "Turbid sidedness must be one or two"},
        {"lad", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].leaf_angle_distribution = 6; },
         "unknown Turbid leaf-angle distribution"},
        {"kind", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].boundary_geometry_kind = 1; },
         "unknown Turbid boundary geometry kind"},
        {"geometry id", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].geometry_id = kTurbidNone; },
         "Turbid boundary sampling geometry id is missing"},
        {"orientation", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].closed_orientation = 0; },
         "Turbid closed-boundary orientation must be -1 or +1"},
        {"self parent", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[0].parent_medium_id = d.comps[0].medium_id; },
         "Turbid medium relationship cannot reference itself"},
        {"unknown related", [](Desc& d, TurbidDomainDescriptionView&) { d.comps[1].related_medium_id = 999; },
         "Turbid medium relationship references an unknown medium"},
        {"overlap self", [](Desc& d, TurbidDomainDescriptionView& v) {
             // Row 0 belongs to the component with medium 30, so this entry names its own medium.
             // The offsets {0, 1, 1} give row 0 one entry and row 1 none.
             d.overlaps = {30};
             d.offsets = {0, 1, 1};
             // The view is rebuilt because it still holds the pointer and the size 0 of the empty
             // overlap array.
             v = d.view();
         }, "Turbid overlap cannot reference the same medium"},
        {"overlap unknown", [](Desc& d, TurbidDomainDescriptionView& v) {
             // No component has the medium 77; the known ones are 30 and 31.
             d.overlaps = {77};
             d.offsets = {0, 1, 1};
             v = d.view();
         }, "Turbid overlap references an unknown medium"},
        {"overlap twice", [](Desc& d, TurbidDomainDescriptionView& v) {
             // Medium 31 appears twice within the same row, which is what makes it a duplicate.
             // The accepted case below lists one overlap from both sides.
             d.overlaps = {31, 31};
             d.offsets = {0, 2, 2};
             v = d.view();
         }, "duplicate Turbid overlap edge"},
        {"cycle", [](Desc& d, TurbidDomainDescriptionView&) {
             // 30 has the parent 31 and 31 has the parent 30. Each link alone names a known medium
             // other than itself, so only following the chain finds the loop.
             d.comps[0].parent_medium_id = 31;
             d.comps[1].parent_medium_id = 30;
         }, "cyclic Turbid parent-medium relationship"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desc d;
        TurbidDomainDescriptionView v = d.view();
        c.mutate(d, v);
        expect_error<std::invalid_argument>([&] { validate_turbid_domain_description(v); }, c.error);
    }
    // Accepted: no overlaps; one overlap listed from both sides; an acyclic parent chain.
    Desc ok;
    EXPECT_NO_THROW(validate_turbid_domain_description(ok.view()));
    // Row 0 lists 31 and row 1 lists 30, the same overlap seen from each side. Duplicates are
    // therefore counted per direction, not per unordered pair.
    ok.overlaps = {31, 30};
    ok.offsets = {0, 1, 2};
    // 31 points to 30, which has no parent, so the chain ends. The two media also overlap, which
    // does not conflict with being parent and child.
    ok.comps[1].parent_medium_id = 30;
    EXPECT_NO_THROW(validate_turbid_domain_description(ok.view()));
}

TEST(TurbidDescription, OwnedCopyPointsIntoItsOwnArrays) {
    Desc d;
    d.overlaps = {31, 30};
    d.offsets = {0, 1, 2};
    std::vector<float> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::vector<uint32_t> tris = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
    TurbidDomainDescriptionView v = d.view();
    v.vertices = verts.data();
    v.vertex_count = 4;
    v.triangles = tris.data();
    v.triangle_count = 4;
    // Distinct values for the key and the revision show that the plain fields of the view are
    // carried over as well as the arrays.
    v.domain_key = 77;
    v.geometry_revision = 5;
    OwnedTurbidDomainDescription a = make_owned_turbid_domain_description(v);
    d.comps[0].leaf_area_density = -5.0f;  // the caller's arrays may change afterwards
    verts[0] = 9.0f;
    // The copy must point its view at its own arrays. A memberwise copy would leave b's view
    // pointing into a, whose arrays are moved away on the next line.
    OwnedTurbidDomainDescription b = a;  // copy
    OwnedTurbidDomainDescription c = std::move(a);
    for (const OwnedTurbidDomainDescription* o : {&b, &c}) {
        EXPECT_EQ(o->view.components, o->components.data());
        EXPECT_EQ(o->view.vertices, o->vertices.data());
        EXPECT_EQ(o->view.vertex_count, 4u);
        EXPECT_EQ(o->view.triangle_count, 4u);
        EXPECT_EQ(o->view.domain_key, 77u);
        EXPECT_EQ(o->view.geometry_revision, 5u);
        EXPECT_EQ(o->view.components[0].leaf_area_density, 1.0f);
        EXPECT_EQ(o->view.vertices[0], 0.0f);
        EXPECT_EQ(o->view.overlap_medium_ids.size, 2u);
        EXPECT_NO_THROW(validate_turbid_domain_description(o->view));
    }
    // The moved-from object is read on purpose: its view must be emptied, or its counts would
    // still describe arrays it no longer owns.
    EXPECT_EQ(a.view.component_count, 0u);
    TurbidDomainDescriptionView bad = b.view;
    // Making an owned description also validates the settings. Only the local view is changed, so
    // b stays as it was, and it keeps the arrays alive during the call.
    bad.settings.sample_budget = 0;
    expect_error<std::invalid_argument>([&] { make_owned_turbid_domain_description(bad); },
                                        "Turbid accepted sample budget must be positive");
}

TEST(TurbidSamplePool, ProofAgainstDescription) {
    Desc d;
    // A distinctive property id makes the comparison with the samples meaningful; the "property
    // ids" case later sets this entry to 0 in one sample.
    d.comps[1].property_ids[2] = 42;
    const TurbidDomainDescriptionView v = d.view();
    // Builds a pool that agrees with the description. With a budget of 3, samples 0 to 2 belong to
    // the first owner and 3 to 5 to the second, and the case table addresses them by these
    // positions.
    auto make_set = [&](uint32_t budget) {
        TurbidSampleSet s;
        s.domain_revision = s.geometry_revision = s.sampling_revision = 1;
        s.settings.sample_budget = budget;
        s.owner_offsets = {0};
        for (uint64_t o = 0; o < 2; ++o) {
            const TurbidDomainComponent& c = d.comps[o];
            s.sample_owners.push_back({c.instance_id, c.component_id, c.medium_id});
            for (uint32_t k = 0; k < budget; ++k) {
                TurbidLeafAreaSample x;
                // The owner fills the upper 32 bits and the sample number the lower ones, so
                // identifiers cannot collide between owners. Owner 1 with k = 2 gives 4294967298.
                x.sample_id = (o << 32) | k;
                x.weight = 0.5f;
                x.instance_id = c.instance_id;
                x.component_id = c.component_id;
                x.medium_id = c.medium_id;
                for (int p = 0; p < 4; ++p) x.property_ids[p] = c.property_ids[p];
                s.samples.push_back(x);
            }
            // One end is added after each owner's samples, which turns the initial {0} into {0, 3,
            // 6} for a budget of 3.
            s.owner_offsets.push_back(s.samples.size());
        }
        return s;
    };
    // The temporary set lives until the end of the whole statement, so the view is valid during
    // the call. Storing the view in a variable first would leave it dangling.
    EXPECT_NO_THROW(validate_turbid_sample_pool(make_turbid_sample_pool_view(make_set(3)), v));
    using Mutate = std::function<void(TurbidSampleSet&)>;
    struct Case {
        const char* name;
        Mutate mutate;
        const char* error;
    };
    // "budget" leaves 5 samples where 2 * 3 are due, while "split" keeps 6 but divides them 2 and
    // 4, so the total and the share per owner are separate checks. "owner" gives sample 4 the
    // medium of the other owner. In the cases with several faults the order of the pool decides:
    // sample 2's weight is named before the repeated identifier at sample 4. The property
    // comparison comes later still, so a weight that is not a number at sample 5 wins over
    // property ids at sample 1.
    const std::vector<Case> cases = {
        {"budget", [](TurbidSampleSet& s) { s.samples.pop_back(); },
         "Turbid sample count must equal the accepted budget per owner"},
        {"split", [](TurbidSampleSet& s) { s.owner_offsets[1] = 2; },
         "each Turbid owner must contain its accepted sample budget"},
        {"dup id", [](TurbidSampleSet& s) { s.samples[1].sample_id = s.samples[0].sample_id; },
         "duplicate or missing stable sample id"},
        {"owner", [](TurbidSampleSet& s) { s.samples[4].medium_id = 30; },
         "Turbid sample does not match its stable owner"},
        {"weight", [](TurbidSampleSet& s) { s.samples[2].weight = 0.0f; }, "sample leaf-area weight must be positive"},
        {"weight nan", [](TurbidSampleSet& s) { s.samples[2].weight = std::nanf(""); },
         "sample leaf-area weight contains a non-finite value"},
        {"normal", [](TurbidSampleSet& s) { s.samples[2].normal[2] = 1.0001f; }, "sample leaf normal must be normalized"},
        {"dup owner medium", [](TurbidSampleSet& s) { s.sample_owners[1].medium_id = s.sample_owners[0].medium_id; },
         "duplicate Turbid sample owner medium id"},
        {"revision", [](TurbidSampleSet& s) { s.geometry_revision = 2; }, "geometry revision mismatch"},
        {"property ids", [](TurbidSampleSet& s) { s.samples[5].property_ids[2] = 0; },
         "Turbid sample property ids do not match domain component"},
        // Several faults: the first in pool order is named, a sample's id before its own checks, an owner's
        // budget before its samples.
        {"weight before later dup", [](TurbidSampleSet& s) { s.samples[2].weight = 0.0f; s.samples[4].sample_id = s.samples[3].sample_id; },
         "sample leaf-area weight must be positive"},
        {"dup before later weight", [](TurbidSampleSet& s) { s.samples[1].sample_id = s.samples[0].sample_id; s.samples[2].weight = 0.0f; },
         "duplicate or missing stable sample id"},
        {"dup of a bad sample", [](TurbidSampleSet& s) { s.samples[4].sample_id = s.samples[0].sample_id; s.samples[4].medium_id = 30; },
         "duplicate or missing stable sample id"},
        {"missing before later dup", [](TurbidSampleSet& s) { s.samples[2].sample_id = kTurbidNone; s.samples[5].sample_id = s.samples[4].sample_id; },
         "duplicate or missing stable sample id"},
        {"normal before later owner", [](TurbidSampleSet& s) { s.samples[1].normal[2] = 1.1f; s.samples[4].medium_id = 30; },
         "sample leaf normal must be normalized"},
        {"owner before later normal", [](TurbidSampleSet& s) { s.samples[4].medium_id = 30; s.samples[5].normal[2] = 1.1f; },
         "Turbid sample does not match its stable owner"},
        {"split before bad samples", [](TurbidSampleSet& s) { s.owner_offsets[1] = 4; s.samples[0].weight = 0.0f; },
         "each Turbid owner must contain its accepted sample budget"},
        {"nan before later property ids", [](TurbidSampleSet& s) { s.samples[5].weight = std::nanf(""); s.samples[1].property_ids[0] = 9; },
         "sample leaf-area weight contains a non-finite value"},
    };
    // The thread count is a setting that outlives this test, so it is saved here and put back
    // after the loop.
    const int saved_threads = omp_get_max_threads();
    // The reported fault must not depend on which thread finds one first. Eight threads are more
    // than the six samples, so some may have no work at all.
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
            // A new set for each case and thread count, since the mutation damages it.
            TurbidSampleSet s = make_set(3);
            c.mutate(s);
            expect_error<std::invalid_argument>([&] { validate_turbid_sample_pool(make_turbid_sample_pool_view(s), v); },
                                                c.error);
        }
    }
    omp_set_num_threads(saved_threads);
    TurbidSampleSet s = make_set(3);
    // Marks the accepted side of the tolerance: 1.00004 passes, while the "normal" case above is
    // refused at 1.0001.
    s.samples[2].normal[2] = 1.00004f;  // within the float tolerance
    EXPECT_NO_THROW(validate_turbid_sample_pool(make_turbid_sample_pool_view(s), v));
}

TEST(TurbidSamplePool, AcceptedCountBeyondDeviceIndexingIsRefused) {
    // 1000 owners of 4,194,303 samples: refused before any sample or owner is read.
    TurbidSamplePoolView p;
    // Matching non-zero revisions, so that the refusal below comes from the counts.
    p.domain_revision = p.geometry_revision = p.sampling_revision = 1;
    // This budget is allowed by itself, and so are 1000 owners. Their product 4194303000 exceeds
    // 2147483647, so it must be computed in 64 bits to be noticed.
    p.settings.sample_budget = 4194303;
    TurbidLeafAreaSample one;
    p.samples = &one;
    // Only one real sample stands behind the pointer, and the count does not match the claimed
    // total either. The expected text shows that the limit on the product is checked before that
    // mismatch.
    p.sample_count = 1;
    p.owner_count = 1000;
    expect_error<std::invalid_argument>([&] { validate_turbid_sample_pool_view(p); },
                                        "Turbid accepted samples exceeds native device indexing");
    p.owner_count = 2147483648ull;
    // The owner pointer is null, so the count has to be refused before the array is touched.
    expect_error<std::invalid_argument>([&] { validate_turbid_sample_owners(nullptr, p.owner_count); },
                                        "Turbid sample owner exceeds native device indexing");
}
