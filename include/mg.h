/* mg.h */
#pragma once
