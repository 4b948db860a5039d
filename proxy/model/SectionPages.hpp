#pragma once
// What a parsed model needs of the buffer it was parsed from once it is
// loaded: the pages its sections lie on. The header, padding and whatever
// trails the model in the buffer are never read again, and their pages can
// go back to the system while the model is kept.
#include <cstdint>

#include "model/IModel.hpp"

namespace tvx::wox::proxy::model {

// Gives the pages of [base, base + size) that hold no byte of a section of
// `model` back to the system; they read as zeros afterwards. The buffer must
// be private anonymous memory of this process (a heap block, a copy of a
// file) that nobody reads outside the sections from now on. Returns the
// bytes of the pages kept, the whole buffer when nothing could be given back.
uint64_t release_all_but_sections(IModel& model, uint8_t* base, uint64_t size);

}  // namespace tvx::wox::proxy::model
