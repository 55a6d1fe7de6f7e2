// Writes the run and campaign pages of the in-memory demo run (report/demo_run.h) to a
// folder, for a look at the pages without a lab: report_sample_pages DIR.
#include "report/campaign_report.h"
#include "report/demo_run.h"
#include "report/run_page.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const report::RunReport run = reporttest::demoRunReport();
  std::ofstream(dir + "/run.html") << report::renderRunReport(run);
  std::ofstream(dir + "/campaign.html")
      << report::renderCampaignReport("lab-demo", reporttest::demoCampaign());
  return 0;
}
