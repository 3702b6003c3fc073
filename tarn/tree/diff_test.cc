#include <gtest/gtest.h>
#include "tarn/tree/tree.h"
#include "tarn/settings/settings.h"
#include "tests/peer_script.h"
TEST(Diff, Link) { void* (*f)(void*) = diff_thread; EXPECT_TRUE(f); set_setting("x","",0); api_decode_result(nullptr,0); peer_start({}, peer_default_handler);}
