#pragma once
// Comma-separated dumps of the streaming engine's queue engines into an open
// file, for post-mortem debugging: configuration and live state, "NA" in the
// value columns of disabled or idle items. Each returns 0, or -3 for a null
// file; write errors on the file are not detected. The descriptor-queue dump
// leaves the head-word selector at 3 once it has shown a head; the context
// dump leaves the counter window open on the last enabled context.
#include <cstdint>
#include <cstdio>

#include "sysapi/SysapiCommon.hpp"

// All six, in this order: prefetch, descriptor queues, ROB queues, processor
// queues, contexts, register descriptors.
int32_t sysapi_dump_queue_engines(zelio_handle dev, FILE* file);
int32_t sysapi_dump_prefetch_engine(zelio_handle dev, FILE* file);
int32_t sysapi_dump_desc_queues(zelio_handle dev, FILE* file);
int32_t sysapi_dump_rob_queues(zelio_handle dev, FILE* file);
int32_t sysapi_dump_proc_queues(zelio_handle dev, FILE* file);
int32_t sysapi_dump_contexts(zelio_handle dev, FILE* file);
int32_t sysapi_dump_reg_desc(zelio_handle dev, FILE* file);
