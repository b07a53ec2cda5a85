// The file layer's names for the shared waker (brel-base/waker.h): how an operation that
// completes on another thread resumes the coroutine waiting for it.
#pragma once

#include "brel-base/waker.h"

namespace brel_io::detail {

using brel_base::waker::context_link;
using brel_base::waker::ContextLink;
using brel_base::waker::suspend;
using brel_base::waker::Waker;

}  // namespace brel_io::detail
