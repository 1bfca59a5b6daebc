/* op.h */
#pragma once
