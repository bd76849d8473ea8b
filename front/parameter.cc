/*
 * Fills a Parameter with default settings: a 2D run on 50 by 50 log-spaced grids from 1e-4 to 10.
 */
#include "front/parameter.h"

void SetParameter(Parameter* p) {
  p->newton_tol = 1e-8;
  p->alpha_tol = 1e-4;
  p->sfactor = 1e-4;
  p->alpha = 0.1;
  p->sigma = 0.0;
  p->confirm = 0;
  p->alpha_loop_max = 5000;
  p->newton_loop_max = 5000;
  p->TXnum = 50;
  p->TYnum = 50;
  // DX and DY of 0 let the data readers settle the counts from the file.
  p->DX = 0;
  p->DY = 0;
  p->dimension = 2;
  p->TXmin = 1e-4;
  p->TXmax = 10;
  p->TYmin = 1e-4;
  p->TYmax = 10;
  p->Atype = 0;
  p->TXspace = "log";
  p->TYspace = "log";
  p->TXtype = "T1";
  p->TYtype = "T2";
  p->basename.clear();
  p->alpha_loop_count = 0;
  p->Scurve = 0.0;
  p->Smin = -4.0;
  p->Smax = 6.0;
  p->Snum = 20;
}
