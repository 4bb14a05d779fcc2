#pragma once

// Everything of the Arrow layer in one include.
#include "platform/arrow/array.hpp"
#include "platform/arrow/buffer.hpp"
#include "platform/arrow/builder.hpp"
#include "platform/arrow/error.hpp"
#include "platform/arrow/ipc.hpp"
#include "platform/arrow/record_batch.hpp"
#include "platform/arrow/type.hpp"
