/* cv.h: code values (subs and formats) as the call and op machinery see
 * them.
 *
 * The code body and its field accessors (CvROOT, CvSTART, CvXSUB, CvDEPTH,
 * CvPADLIST, CvFLAGS) are part of the value layout in sv.h; this header
 * adds the flag tests the stacks and op bodies read. A sub is either an op
 * tree (CvROOT/CvSTART) or a compiled function (CvXSUB, CVf_ISXSUB), never
 * both; its DEPTH counts the calls in progress, so a frame that pops back
 * to depth 0 gives up the call's own reference. */
#pragma once

#define CvISXSUB(cv)  (CvFLAGS(cv) & CVf_ISXSUB)
#define CvLVALUE(cv)  (CvFLAGS(cv) & CVf_LVALUE)
#define CvMETHOD(cv)  (CvFLAGS(cv) & CVf_METHOD)
#define CvANON(cv)    (CvFLAGS(cv) & CVf_ANON)
#define CvCLONE(cv)   (CvFLAGS(cv) & CVf_CLONE)
#define CvCONST(cv)   (CvFLAGS(cv) & CVf_CONST)
