/* cop.h */
#pragma once
