#pragma once
// Turbid tables owned by every scene manager: the domain registry and the state and field tables that
// every domain commit prunes against it.
#include "turbid/domain_registry.hpp"
#include "turbid/turbid_field.hpp"
#include "turbid/turbid_state_table.hpp"
