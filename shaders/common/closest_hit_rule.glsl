// Coincident opaque surfaces: of hits at the same distance, the lower instance index wins, then the lower primitive
// index, whatever order the traversal meets them in (the CPU's intersection filter keeps the same rule, see
// cpu/embree_api.hpp). The query runs with gl_RayFlagsNoOpaqueEXT so that each candidate no farther than the hit
// held comes back here to be weighed; a tie that loses is passed over. A candidate for which SKIP (an expression
// in its instance ci and primitive cp) holds is never committed nor held, so it takes no tie from another.
#ifndef VEXA_CLOSEST_HIT_RULE_GLSL
#define VEXA_CLOSEST_HIT_RULE_GLSL

// Whether a candidate (ci, cp) at the distance of the held hit (hi, hp) loses the tie to it
// (scene/closest_hit_rule.hpp).
bool loses_tie(int ci, int cp, int hi, int hp) { return ci > hi || (ci == hi && cp > hp); }

#define VEXA_PROCEED_CLOSEST(q) VEXA_PROCEED_CLOSEST_SKIPPING(q, false)
#define VEXA_PROCEED_CLOSEST_SKIPPING(q, SKIP)                                                                    \
    {                                                                                                             \
        float held_t = -1.0;                                                                                      \
        int held_instance = 0, held_primitive = 0;                                                                \
        while (rayQueryProceedEXT(q)) {                                                                           \
            const float ct = rayQueryGetIntersectionTEXT(q, false);                                               \
            const int ci = rayQueryGetIntersectionInstanceCustomIndexEXT(q, false);                               \
            const int cp = rayQueryGetIntersectionPrimitiveIndexEXT(q, false);                                    \
            if ((SKIP) || (held_t >= 0.0 &&                                                                       \
                (ct > held_t || (ct == held_t && loses_tie(ci, cp, held_instance, held_primitive)))))            \
                continue;                                                                                         \
            rayQueryConfirmIntersectionEXT(q);                                                                    \
            held_t = ct;                                                                                          \
            held_instance = ci;                                                                                   \
            held_primitive = cp;                                                                                  \
        }                                                                                                         \
    }

#endif
