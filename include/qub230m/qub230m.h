/* Everything the run-time library exports to compiled code and to C. */
#ifndef QUB230M_H
#define QUB230M_H

#include "qub230m/types.h"
#include "qub230m/kernel.h"
#include "qub230m/memory.h"
#include "qub230m/frames.h"
#include "qub230m/concurrency.h"
#include "qub230m/COROUTINES.h"
#include "qub230m/support.h"
#include "qub230m/CharClass.h"
#include "qub230m/DStrings.h"
#include "qub230m/O2Strings.h"
#include "qub230m/Storage.h"
#include "qub230m/Strings.h"
#include "qub230m/CtrlC.h"
#include "qub230m/EXCEPTIONS.h"
#include "qub230m/GeneralUserExceptions.h"
#include "qub230m/M2EXCEPTION.h"
#include "qub230m/XEXCEPTIONS.h"
#include "qub230m/XPrs.h"
#include "qub230m/XRaise.h"

#endif
