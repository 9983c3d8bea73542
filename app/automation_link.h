#pragma once
// Connects the automation side to the framework's application object (errors, versions, log, commits).
class QVFapp;

void LinkAutomation(QVFapp& app);
