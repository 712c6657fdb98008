#pragma once
// The install engine: the job, its download and assembly, the commit journal
// and the file check of verify and repair.

#include "core/engine/assembly.hpp"
#include "core/engine/download.hpp"
#include "core/engine/job.hpp"
#include "core/engine/journal.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/progress.hpp"
#include "core/engine/verify.hpp"
